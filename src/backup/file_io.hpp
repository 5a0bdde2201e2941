#pragma once
// Whole-file reads and writes with the operating system's error texts; written files are private
// to the user, since they hold decrypted data.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace vlm::backup {

std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const std::filesystem::path& path);

// Creates or truncates the file (mode 0600) and writes all bytes.
std::expected<void, std::string> write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// A query of the path's metadata succeeds (links followed); a folder counts as well as a file.
bool path_exists(const std::filesystem::path& path);

}  // namespace vlm::backup
