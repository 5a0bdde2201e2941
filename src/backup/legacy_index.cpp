/*
 * Turns the bytes of Manifest.mbdb into a set of regular files that can be queried by domain and
 * relative path. The parser walks the records once from front to back, with one shared position
 * that each string read advances, so every field must be consumed in order even when its value is
 * not kept. Any truncation fails the whole parse rather than returning a partial index. The file
 * identifier is computed separately from the same two texts and needs no index.
 */
#include "backup/legacy_index.hpp"

#include <array>

#include "backup/sha1.hpp"
#include "util/text.hpp"

namespace vlm::backup {

namespace {

constexpr std::array<std::uint8_t, 6> mbdb_header = {'m', 'b', 'd', 'b', 0x05, 0x00};
constexpr std::size_t fixed_block_size = 40;
constexpr std::uint16_t file_type_mask = 0xF000;
constexpr std::uint16_t regular_file_type = 0x8000;

// One length-counted string at `position` (advanced past it): absent for the length FF FF.
std::expected<std::optional<std::string>, std::string> read_mbdb_string(std::span<const std::uint8_t> data,
                                                                        std::size_t& position) {
  // The position never passes the end of the data, so this subtraction cannot wrap around.
  if (data.size() - position < 2) return std::unexpected(std::string("Manifest.mbdb: truncated record"));
  // Big-endian: bytes 01 02 give 258. A length of 0 gives an empty string, which is present,
  // unlike an absent one.
  const std::size_t length = (std::size_t{data[position]} << 8) | data[position + 1];
  position += 2;
  if (length == 0xFFFF) return std::optional<std::string>();
  if (data.size() - position < length) return std::unexpected(std::string("Manifest.mbdb: truncated string"));
  const std::string_view bytes(reinterpret_cast<const char*>(data.data() + position), length);
  position += length;
  return std::optional<std::string>(util::utf8_lossy(bytes));
}

}  // namespace

std::string LegacyIndex::key(std::string_view domain, std::string_view relative_path) {
  // "ab" with "c" gives "2:abc", while "a" with "bc" gives "1:abc".
  std::string joined = std::to_string(domain.size());
  joined.push_back(':');
  joined.append(domain);
  joined.append(relative_path);
  return joined;
}

void LegacyIndex::insert(std::string domain, std::string relative_path) { entries_.insert(key(domain, relative_path)); }

bool LegacyIndex::contains(std::string_view domain, std::string_view relative_path) const {
  return entries_.contains(key(domain, relative_path));
}

std::expected<LegacyIndex, std::string> parse_manifest_mbdb(std::span<const std::uint8_t> data) {
  // The size test comes first so that the comparison has six bytes to read. A header with nothing
  // after it gives an empty index.
  if (data.size() <= 5 || !std::equal(mbdb_header.begin(), mbdb_header.end(), data.begin())) {
    return std::unexpected(std::string("Manifest.mbdb: not an mbdb index (bad magic)."));
  }
  LegacyIndex index;
  std::size_t position = mbdb_header.size();
  while (position < data.size()) {
    std::array<std::optional<std::string>, 5> strings;  // domain, path, link target, hash, key
    for (auto& text : strings) {
      auto read = read_mbdb_string(data, position);
      if (!read) return std::unexpected(read.error());
      text = std::move(*read);
    }
    if (data.size() - position < fixed_block_size) {
      return std::unexpected(std::string("Manifest.mbdb: truncated record"));
    }
    const std::uint16_t mode = static_cast<std::uint16_t>((data[position] << 8) | data[position + 1]);
    const std::size_t property_count = data[position + fixed_block_size - 1];
    position += fixed_block_size;
    // Each property is two strings, so a count of 3 skips six; the next record starts right after
    // them.
    for (std::size_t i = 0; i < 2 * property_count; ++i) {
      auto skipped = read_mbdb_string(data, position);
      if (!skipped) return std::unexpected(skipped.error());
    }
    // Mode 0x81A4 masks to 0x8000 and is kept; 0x41ED masks to 0x4000 and is passed over.
    if ((mode & file_type_mask) == regular_file_type && strings[0] && strings[1]) {
      index.insert(std::move(*strings[0]), std::move(*strings[1]));
    }
  }
  return index;
}

bool legacy_index_contains(const LegacyIndex& index, std::string_view domain, std::string_view relative_path) {
  return index.contains(domain, relative_path);
}

std::string legacy_file_id(std::string_view domain, std::string_view relative_path) {
  std::string text;
  // The extra 1 is for the dash, which is added even when a text is empty.
  text.reserve(domain.size() + 1 + relative_path.size());
  text.append(domain);
  text.push_back('-');
  text.append(relative_path);
  return sha1_hex(text);
}

}  // namespace vlm::backup
