#pragma once
// Where the search indexes of plain backups live, kept from one start to the next: an archive never
// changes, so its index stays good, and each index is checked against its message database before
// use. The folder is held to a size cap, the indexes used longest ago going first.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vlm::messages {

// About eight indexes of a million messages each.
inline constexpr std::uint64_t search_cache_cap_bytes = 1ULL << 30;

// <private temp>/velmarinth-search, held by this process from the first call on (see
// platform/work_folder_lock.hpp).
std::expected<std::filesystem::path, std::string> search_cache_dir();

// A use of an index, which keeps it from eviction longest.
void note_index_used(const std::filesystem::path& index);

// Deletes indexes (and the figures kept beside them) of `folder`, least recently used first, until the rest fit in
// `cap` bytes; `keep` (the index just built) is never deleted. Temporary build files count but stay: another process
// may be writing one. Every failure is ignored.
void evict_search_indexes(const std::filesystem::path& folder, std::uint64_t cap,
                          const std::optional<std::filesystem::path>& keep = std::nullopt);

// At start, unless another running process holds the folder: deletes what earlier runs left
// unfinished (temporary build files, anything that is not an index) and evicts down to `cap`.
void tidy_search_cache(std::uint64_t cap = search_cache_cap_bytes);

}  // namespace vlm::messages
