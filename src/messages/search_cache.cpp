#include "messages/search_cache.hpp"

#include "platform/folders.hpp"
#include "platform/work_folder_lock.hpp"

namespace vlm::messages {

std::expected<std::filesystem::path, std::string> search_cache_dir() {
  auto base = platform::private_temp_dir();
  if (!base) return std::unexpected(base.error());
  std::filesystem::path cache = *base / "velmarinth-search";
  // Held before any index is built in it, so a second start leaves it alone.
  platform::hold_work_folder(cache);
  return cache;
}

void clear_search_cache() {
  // A folder that a running process holds keeps its indexes.
  for (const auto& base : platform::private_temp_dirs_in_use()) {
    platform::remove_work_folder_unless_held(base / "velmarinth-search");
  }
}

}  // namespace vlm::messages
