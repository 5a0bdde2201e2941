/*
 * Hands out mutexes from a static map keyed by the path's text as given; entries are never
 * removed, so later calls share them.
 */
#include "util/path_lock.hpp"

#include <string>
#include <unordered_map>

namespace vlm::util {

std::shared_ptr<std::mutex> path_lock(const std::filesystem::path& path) {
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::shared_ptr<std::mutex>> registry;
  std::lock_guard lock(registry_mutex);
  auto& entry = registry[path.string()];
  if (!entry) entry = std::make_shared<std::mutex>();
  return entry;
}

}  // namespace vlm::util
