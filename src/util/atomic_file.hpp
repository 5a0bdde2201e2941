#pragma once
// Files that must never be seen half-written: a temporary name beside the target, flushed, renamed.
// Reads that refuse what is not a regular file, so a planted device or FIFO cannot stall a caller.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace vlm::util {

// 24 random hexadecimal digits, for a temporary name in a folder other users may write to: nothing
// can be planted at it in advance. The error is errno.
std::expected<std::string, int> unguessable_suffix();

// Writes `contents` to `target` atomically. On failure the target is unchanged and the
// temporary file removed; the error is the operating system's text. The temporary file is created
// exclusively under an unguessable name, so nothing planted in a shared folder is followed. A file
// being replaced keeps its permission bits; a new file is private to the user (0600).
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view contents);

enum class FinalLink { follow, refuse };

struct ReadOptions {
  FinalLink final_link = FinalLink::follow;
  // Larger files are refused before they are read.
  std::optional<std::size_t> max_size;
};

// Opens an existing regular file for reading; anything else (a FIFO, a device, a folder) is refused
// without blocking. The error is the operating system's text, or "not a regular file".
std::expected<UniqueFd, std::string> open_regular_file(const std::filesystem::path& path,
                                                       FinalLink final_link = FinalLink::follow);

// Reads a whole regular file; anything else (a FIFO, a device, a folder) is refused without
// blocking. The error is the operating system's text, or ours for a refused file.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path, const ReadOptions& options = {});

// The rest of the open regular file `fd` from its position (the whole file when just opened),
// bounded as read_file bounds it.
std::expected<std::string, std::string> read_open_file(int fd, std::optional<std::size_t> max_size = std::nullopt);

}  // namespace vlm::util
