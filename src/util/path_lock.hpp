#pragma once
// Process-wide locks keyed by path, for work on one file or folder that two threads must not do at
// once (decrypting into a work folder, merging a database copy, building a search index).

#include <filesystem>
#include <memory>
#include <mutex>

namespace vlm::util {

// The same mutex for the same path for the whole run.
std::shared_ptr<std::mutex> path_lock(const std::filesystem::path& path);

}  // namespace vlm::util
