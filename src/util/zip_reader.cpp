/*
 * Reads the central directory of a ZIP archive through a file descriptor, and local headers on
 * request. The read finds the end record in the file's tail, follows the ZIP64 records when its
 * 32-bit fields are saturated, loads the whole directory into memory and splits it into records. A
 * record's local_header_offset then leads local_header to the matching header in the file, so the
 * descriptor must still be open at that time. Reads are positioned and leave the descriptor's own
 * offset alone.
 */
#include "util/zip_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/zip_records.hpp"

namespace vlm::util {

namespace {

// A 32-bit size or offset with this value says that the real one is stored in a ZIP64 structure.
constexpr std::uint32_t saturated = 0xffffffff;

// Fixed parts of the records, and the offsets of their fields.
constexpr std::size_t end_record_size = 22;
constexpr std::size_t end_directory_size_at = 12;
constexpr std::size_t end_directory_offset_at = 16;
constexpr std::size_t zip64_locator_size = 20;
constexpr std::size_t zip64_locator_end_offset_at = 8;
constexpr std::size_t zip64_end_record_size = 56;
constexpr std::size_t zip64_end_directory_size_at = 40;
constexpr std::size_t zip64_end_directory_offset_at = 48;
constexpr std::size_t central_fixed_size = 46;
constexpr std::size_t central_compressed_size_at = 20;
constexpr std::size_t central_uncompressed_size_at = 24;
constexpr std::size_t central_name_size_at = 28;
constexpr std::size_t central_extra_size_at = 30;
constexpr std::size_t central_comment_size_at = 32;
constexpr std::size_t central_local_offset_at = 42;
constexpr std::size_t local_fixed_size = 30;
constexpr std::size_t local_name_size_at = 26;
constexpr std::size_t local_extra_size_at = 28;
// The comment of the end record is at most this long, so the record lies within the file's last
// 22 + 65,535 bytes.
constexpr std::size_t most_comment_bytes = 65535;
// A directory larger than this is not read here.
constexpr std::uint64_t most_directory_bytes = 1ULL << 30;

// Reads a little-endian number of up to four bytes, starting from the last byte. 50 4B 05 06 gives
// 0x06054b50. There is no bounds check here: the caller makes sure that `at` + `width` lies within
// the bytes.
std::uint32_t le(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
std::uint32_t le16(std::string_view bytes, std::size_t at) { return le(bytes, at, 2); }
std::uint32_t le32(std::string_view bytes, std::size_t at) { return le(bytes, at, 4); }
std::uint64_t le64(std::string_view bytes, std::size_t at) {
  return le32(bytes, at) | (static_cast<std::uint64_t>(le32(bytes, at + 4)) << 32);
}

// Fills `out` with exactly `size` bytes or returns false. pread may deliver fewer bytes than
// asked, so the loop goes on from `done`; a signal is retried, and the end of the file counts as
// failure. After a failure `out` has its full size but not its full content. A size of 0 succeeds
// without reading.
bool read_at(int fd, std::uint64_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const auto got = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The ZIP64 extended-information field of an extra block; "" when there is none, none when the
// block is malformed.
std::optional<std::string_view> zip64_field(std::string_view extra) {
  // Each field is a 2-byte id, a 2-byte size and then the data. Fewer than four bytes left at the
  // end are ignored. The returned view points into `extra`.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint32_t id = le16(extra, at);
    const std::uint32_t size = le16(extra, at + 2);
    if (at + 4 + size > extra.size()) return std::nullopt;
    if (id == zip::zip64_field_id) return extra.substr(at + 4, size);
    at += 4 + size;
  }
  return std::string_view();
}

}  // namespace

std::optional<ZipDirectory> ZipDirectory::read(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(end_record_size)) return std::nullopt;
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, end_record_size + most_comment_bytes);
  std::string tail;
  if (!read_at(fd, file_size - tail_size, static_cast<std::size_t>(tail_size), tail)) return std::nullopt;
  const std::string end_bytes = {'P', 'K', '\x05', '\x06'};
  // Searches from the back because a comment may follow the record. Without a comment it starts 22
  // bytes before the end of the file.
  const auto end = tail.rfind(end_bytes);
  if (end == std::string::npos || end + end_record_size > tail.size() || le32(tail, end) != zip::end_signature) {
    return std::nullopt;
  }
  std::uint64_t directory_size = le32(tail, end + end_directory_size_at);
  std::uint64_t directory_offset = le32(tail, end + end_directory_offset_at);
  // The ZIP64 locator, when present, stands in the 20 bytes just before the end record and holds
  // the file offset of the ZIP64 end record. Without a locator the 32-bit values stay, and a
  // saturated size then fails the 1 GiB limit below.
  if ((directory_size == saturated || directory_offset == saturated) && end >= zip64_locator_size &&
      le32(tail, end - zip64_locator_size) == zip::zip64_locator_signature) {
    std::string record;
    if (!read_at(fd, le64(tail, end - zip64_locator_size + zip64_locator_end_offset_at), zip64_end_record_size,
                 record) ||
        le32(record, 0) != zip::zip64_end_signature) {
      return std::nullopt;
    }
    directory_size = le64(record, zip64_end_directory_size_at);
    directory_offset = le64(record, zip64_end_directory_offset_at);
  }
  if (directory_size > most_directory_bytes || directory_offset + directory_size > file_size) return std::nullopt;
  std::string directory;
  if (!read_at(fd, directory_offset, static_cast<std::size_t>(directory_size), directory)) return std::nullopt;

  ZipDirectory result(fd, file_size);
  std::size_t at = 0;
  // Headers follow one another without gaps, so the walk stops when fewer than 46 bytes remain or
  // the next four bytes are not the central signature. An empty directory gives a result without
  // records.
  for (; at + central_fixed_size <= directory.size() && le32(directory, at) == zip::central_signature;) {
    const std::size_t name_size = le16(directory, at + central_name_size_at);
    const std::size_t extra_size = le16(directory, at + central_extra_size_at);
    const std::size_t comment_size = le16(directory, at + central_comment_size_at);
    if (at + central_fixed_size + name_size + extra_size > directory.size()) {
      // The name or extra block runs past the directory. Records read so far are kept, and the
      // cleared flag marks the list as cut short.
      result.complete_ = false;
      break;
    }
    ZipCentralRecord record;
    const std::string_view view(directory);
    record.name = view.substr(at + central_fixed_size, name_size);
    record.extra = view.substr(at + central_fixed_size + name_size, extra_size);
    const std::uint32_t compressed = le32(directory, at + central_compressed_size_at);
    const std::uint32_t uncompressed = le32(directory, at + central_uncompressed_size_at);
    const std::uint32_t offset = le32(directory, at + central_local_offset_at);
    record.compressed_size = compressed;
    record.uncompressed_size = uncompressed;
    record.local_header_offset = offset;
    if (compressed == saturated || uncompressed == saturated || offset == saturated) {
      // The ZIP64 field holds only the saturated values, in this order.
      const auto field = zip64_field(record.extra);
      std::size_t next = 0;
      // Takes the next 8-byte value of the field and moves `next` past it, or leaves `value` alone
      // when the field is absent, malformed or too short. With the uncompressed size and the
      // offset saturated but the compressed size 500, bytes 0..7 are the uncompressed size and
      // 8..15 the offset.
      const auto take = [&](std::uint64_t& value) {
        if (!field || next + 8 > field->size()) return false;
        value = le64(*field, next);
        next += 8;
        return true;
      };
      // Once a value is missing, the position of the later ones is unknown, so they are not taken.
      // A size then keeps 0xffffffff, and a saturated offset becomes none, which local_header
      // answers with none.
      bool found = true;
      if (uncompressed == saturated) found = take(record.uncompressed_size);
      if (found && compressed == saturated) found = take(record.compressed_size);
      if (offset == saturated) {
        std::uint64_t value = 0;
        record.local_header_offset = found && take(value) ? std::optional(value) : std::nullopt;
      }
    }
    result.records_.push_back(std::move(record));
    // The entry comment is stepped over without being stored. A 5-byte name, no extra block and a
    // 10-byte comment move `at` by 61.
    at += central_fixed_size + name_size + extra_size + comment_size;
  }
  return result;
}

// Reads in two steps, since the lengths of the name and extra block stand in the fixed 30 bytes.
// They are taken from the local header itself, because its extra block may differ in length from
// the central one.
std::optional<ZipLocalHeader> ZipDirectory::local_header(const ZipCentralRecord& record) const {
  if (!record.local_header_offset) return std::nullopt;
  const std::uint64_t offset = *record.local_header_offset;
  if (offset + local_fixed_size > file_size_) return std::nullopt;
  std::string fixed;
  if (!read_at(fd_, offset, local_fixed_size, fixed) || le32(fixed, 0) != zip::local_signature) return std::nullopt;
  const std::size_t name_size = le16(fixed, local_name_size_at);
  const std::size_t extra_size = le16(fixed, local_extra_size_at);
  if (offset + local_fixed_size + name_size + extra_size > file_size_) return std::nullopt;
  std::string rest;
  if (!read_at(fd_, offset + local_fixed_size, name_size + extra_size, rest)) return std::nullopt;
  return ZipLocalHeader{rest.substr(0, name_size), rest.substr(name_size)};
}

// Joins the data of the matching fields in their order, each preceded by its length and a colon.
// The length keeps boundaries distinct: "ab" and "c" give "2:ab1:c", while "a" and "bc" give
// "1:a2:bc". No match gives an empty string.
std::string zip_unicode_path_fields(std::string_view extra) {
  std::string fields;
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint32_t id = le16(extra, at);
    const std::uint32_t size = le16(extra, at + 2);
    // A field that overruns the block ends the walk, and the fields gathered before it are still
    // returned, whereas zip64_field reports such a block as none.
    if (at + 4 + size > extra.size()) break;
    if (id == zip::unicode_path_field_id) {
      fields += std::to_string(size) + ':';
      fields += extra.substr(at + 4, size);
    }
    at += 4 + size;
  }
  return fields;
}

}  // namespace vlm::util
