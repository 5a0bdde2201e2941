#pragma once
// Bytes, files and SQLite images for tests: any failure throws, so it fails the calling test.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text);
std::string text_of(const Bytes& bytes);
Bytes read_bytes(const std::filesystem::path& path);
// Writes the whole file, creating its folder.
void write_file(const std::filesystem::path& path, std::string_view contents);

// Every entry below `folder` (links not followed), by its path below it, with its kind and, for a
// file, its bytes: two snapshots are equal when nothing below was changed.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& folder);

// The bytes of a "data:<type>;base64,<text>" URL.
Bytes data_url_bytes(std::string_view url);

// Runs SQL on a database file (created when missing).
void run_sql(const std::filesystem::path& database, std::string_view sql);
// The image of a fresh database built by running `sql`.
Bytes sqlite_image(std::string_view sql);

}  // namespace vlm::testing
