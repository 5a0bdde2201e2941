// The page's file-access scope: the connected storage locations and the decryption work root.

#include "archive/backup_dirs.hpp"
#include "backup/open_backup.hpp"
#include "backup/work_dir.hpp"

namespace vlm::backup {

namespace fs = std::filesystem;

// Where resolving links changes the path, both spellings are allowed, since a file may be asked
// for by either. If resolving fails, only the given path is.
void allow_asset_folder(host::Host& scope, const fs::path& folder) {
  std::error_code error;
  const fs::path canonical = fs::canonical(folder, error);
  if (!error && canonical != folder) scope.allow_asset_folder(canonical);
  scope.allow_asset_folder(folder);
}

std::expected<void, std::string> allow_backup_asset_access(const host::AppHandle& app) {
  auto& scope = app.host();
  for (const auto& root : archive::connected_locations(archive::location_roots(app))) allow_asset_folder(scope, root);
  if (auto work_root = decryption_root()) {
    std::error_code ignored;
    // Created first because fs::canonical fails on a folder that does not exist, which would leave
    // out the resolved spelling.
    fs::create_directories(*work_root, ignored);
    allow_asset_folder(scope, *work_root);
  }
  return {};
}

}  // namespace vlm::backup
