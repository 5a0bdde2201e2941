#include "backup/work_dir.hpp"

#include "platform/folders.hpp"

namespace vlm::backup {

std::expected<std::filesystem::path, std::string> decryption_root() {
  auto base = platform::private_temp_dir();
  if (!base) return std::unexpected(base.error());
  return *base / "velmarinth-decrypted";
}

void purge_decryption_work_dirs() {
  auto root = decryption_root();
  if (!root) return;
  std::error_code ignored;
  std::filesystem::remove_all(*root, ignored);
}

}  // namespace vlm::backup
