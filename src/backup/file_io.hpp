#pragma once
// Whole-file writes with the operating system's error texts, private to the user since they hold
// decrypted data; whole-file reads are util::read_file, viewed as bytes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace vlm::backup {

// The bytes of a text, as the parsers and the decryption take them.
inline std::span<const std::uint8_t> byte_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Creates or truncates the file (mode 0600) and writes all bytes.
std::expected<void, std::string> write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// A query of the path's metadata succeeds (links followed); a folder counts as well as a file.
bool path_exists(const std::filesystem::path& path);

}  // namespace vlm::backup
