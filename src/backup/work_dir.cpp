#include "backup/work_dir.hpp"

#include <fmt/core.h>

#include "backup/sha1.hpp"
#include "platform/folders.hpp"
#include "platform/work_folder_lock.hpp"
#include "util/text.hpp"

namespace vlm::backup {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> decryption_root() {
  auto base = platform::private_temp_dir();
  if (!base) return std::unexpected(base.error());
  fs::path root = *base / "velmarinth-decrypted";
  // Held before anything is decrypted into it, so a second start leaves it alone.
  platform::hold_work_folder(root);
  return root;
}

void purge_decryption_work_dirs() {
  // Leftovers may lie in every private folder an earlier run could have used; none is created
  // here, and one that a running process holds is its own, not a leftover.
  for (const auto& base : platform::private_temp_dirs_in_use()) {
    platform::remove_work_folder_unless_held(base / "velmarinth-decrypted");
  }
}

std::expected<fs::path, std::string> decryption_work_dir(const fs::path& backup_dir) {
  auto root = decryption_root();
  if (!root) return std::unexpected(root.error());
  std::error_code error;
  const fs::path canonical = fs::canonical(backup_dir, error);
  // A folder that cannot be canonicalised is named by the path as given.
  const std::string text = util::utf8_lossy(error ? backup_dir.string() : canonical.string());
  return *root / sha1_hex(text);
}

std::expected<std::string, std::string> manifest_db_stamp(const fs::path& manifest_db) {
  auto stamp = platform::file_stamp(manifest_db);
  if (!stamp) return std::unexpected("Unable to stat Manifest.db: " + stamp.error());
  const std::int64_t modified = stamp->modified_ns < 0 ? 0 : stamp->modified_ns;
  // With the file's identity: a Manifest.db put back with its old size and times (a restore that
  // keeps times) names other files, and what was decrypted before is no longer theirs.
  const auto identity = platform::file_identity(manifest_db);
  if (!identity) return std::unexpected(std::string("Unable to stat Manifest.db"));
  return fmt::format("{}:{}:{}", stamp->size, modified, *identity);
}

}  // namespace vlm::backup
