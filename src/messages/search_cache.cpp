#include "messages/search_cache.hpp"

#include "platform/folders.hpp"

namespace vlm::messages {

std::expected<std::filesystem::path, std::string> search_cache_dir() {
  auto base = platform::private_temp_dir();
  if (!base) return std::unexpected(base.error());
  return *base / "velmarinth-search";
}

void clear_search_cache() {
  for (const auto& base : platform::private_temp_dirs_in_use()) {
    std::error_code ignored;
    std::filesystem::remove_all(base / "velmarinth-search", ignored);
  }
}

}  // namespace vlm::messages
