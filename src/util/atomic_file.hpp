#pragma once
// Files that must never be seen half-written: a temporary name beside the target, flushed, renamed.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vlm::util {

// Writes `contents` to `target` atomically. On failure the target is unchanged and the
// temporary file removed; the error is the operating system's text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view contents);

// Reads a whole file; the error is the operating system's text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace vlm::util
