#pragma once
// Where the search indexes of plain backups live, and their removal at start.

#include <expected>
#include <filesystem>
#include <string>

namespace vlm::messages {

// <private temp>/velmarinth-search, held by this process from the first call on (see
// platform/work_folder_lock.hpp).
std::expected<std::filesystem::path, std::string> search_cache_dir();

// Deletes the search-index folder unless another running process holds it; every failure is
// ignored.
void clear_search_cache();

}  // namespace vlm::messages
