#pragma once
// Where the search indexes of plain backups live, and their removal at start.

#include <expected>
#include <filesystem>
#include <string>

namespace vlm::messages {

// <private temp>/velmarinth-search.
std::expected<std::filesystem::path, std::string> search_cache_dir();

// Deletes the search-index folder; every failure is ignored.
void clear_search_cache();

}  // namespace vlm::messages
