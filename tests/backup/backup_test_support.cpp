/*
 * Builds the inputs the backup tests share: a sample backup, the class keys of a generated one,
 * and property lists in binary and XML form. The binary writer stores each object already encoded
 * and returns its index, which callers pass as a reference when they build arrays and
 * dictionaries. write() then joins the objects and adds the offset table and trailer. References
 * are not checked, so a test can also produce lists that are malformed or contain themselves.
 */
#include "backup_test_support.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <stdexcept>

namespace vlm::backup::testing {

namespace fs = std::filesystem;

// Has to match the path the backup code builds from the temporary folder and the user id, since
// tests count the entries found here.
fs::path Sandbox::decryption_root() const {
  return temp_dir() / fmt::format("velmarinth-{}", ::getuid()) / "velmarinth-decrypted";
}

ClassKeys keys_of(const fixtures::WrittenBackup& backup) {
  ClassKeys keys;
  if (!backup.secrets) throw std::runtime_error("not an encrypted backup");
  for (const auto& [protection_class, key] : backup.secrets->class_keys) {
    // Reads 32 bytes from each key without looking at its size, so the generator's class keys must
    // be that long.
    keys.emplace(protection_class, ClassKey(std::span<const std::uint8_t, 32>(key.data(), 32)));
  }
  return keys;
}

namespace {

// A marker with its count: inline below 15, else followed by a 4-byte integer object.
void put_marker(Bytes& out, std::uint8_t type, std::size_t count) {
  if (count < 15) {
    out.push_back(static_cast<std::uint8_t>(type << 4 | count));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(type << 4 | 0x0F));
  // 0x12 marks an integer of four bytes. Twenty ASCII characters thus begin 5F 12 00 00 00 14.
  out.push_back(0x12);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(count >> shift));
}

// Writes the lowest width bytes, highest first: 0x1234 with width 2 gives 12 34. Higher bytes are
// dropped.
void put_big_endian(Bytes& out, std::uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

Bytes array_object(const std::vector<std::uint32_t>& items) {
  Bytes out;
  put_marker(out, 0xA, items.size());
  // Four bytes per reference, which must agree with the reference width in the trailer.
  for (const auto item : items) put_big_endian(out, item, 4);
  return out;
}

}  // namespace

std::uint32_t BinaryPlistWriter::ascii(std::string_view text) {
  Bytes out;
  put_marker(out, 0x5, text.size());
  out.insert(out.end(), text.begin(), text.end());
  objects_.push_back(std::move(out));
  return static_cast<std::uint32_t>(objects_.size() - 1);
}

std::uint32_t BinaryPlistWriter::utf16(std::u16string_view text) {
  Bytes out;
  // The count is in 16-bit units, not bytes.
  put_marker(out, 0x6, text.size());
  for (const char16_t unit : text) put_big_endian(out, unit, 2);
  objects_.push_back(std::move(out));
  return static_cast<std::uint32_t>(objects_.size() - 1);
}

std::uint32_t BinaryPlistWriter::array(const std::vector<std::uint32_t>& items) {
  objects_.push_back(array_object(items));
  return static_cast<std::uint32_t>(objects_.size() - 1);
}

// Replaces an array already added, so it can refer to objects added later or to itself. An unknown
// index throws.
void BinaryPlistWriter::set_array(std::uint32_t object, const std::vector<std::uint32_t>& items) {
  objects_.at(object) = array_object(items);
}

std::uint32_t BinaryPlistWriter::dict(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries) {
  Bytes out;
  put_marker(out, 0xD, entries.size());
  // The format wants the key references together first, then the values in the same order.
  for (const auto& entry : entries) put_big_endian(out, entry.first, 4);
  for (const auto& entry : entries) put_big_endian(out, entry.second, 4);
  objects_.push_back(std::move(out));
  return static_cast<std::uint32_t>(objects_.size() - 1);
}

Bytes BinaryPlistWriter::write(std::uint32_t top) const {
  Bytes out = bytes_of("bplist00");
  std::vector<std::uint64_t> offsets;
  for (const auto& object : objects_) {
    // Offsets count from the start of the file, so the first object is at 8, behind the header.
    offsets.push_back(out.size());
    out.insert(out.end(), object.begin(), object.end());
  }
  const std::uint64_t table = out.size();
  for (const auto offset : offsets) put_big_endian(out, offset, 8);
  // Starts the 32-byte trailer: six unused bytes, two widths, then object count, top object and
  // table position in eight bytes each.
  out.insert(out.end(), 6, 0);
  out.push_back(8);  // offset width
  out.push_back(4);  // reference width
  put_big_endian(out, objects_.size(), 8);
  put_big_endian(out, top, 8);
  put_big_endian(out, table, 8);
  return out;
}

std::string nested_xml_arrays(std::size_t depth) {
  std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                     "\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">";
  for (std::size_t i = 0; i < depth; ++i) text += "<array>";
  for (std::size_t i = 0; i < depth; ++i) text += "</array>";
  return text + "</plist>\n";
}

// Tests rely on these contents: two messages, the table names and the attachment's path and bytes.
// It is modern and unencrypted until the caller changes the builder.
fixtures::BackupBuilder sample_backup(std::string_view udid) {
  fixtures::BackupBuilder builder;
  builder.udid(std::string(udid)).ios_version("17.5.1");
  builder.add_sms_db(
      sqlite_image("CREATE TABLE message (ROWID INTEGER PRIMARY KEY, text TEXT);"
                   "INSERT INTO message (text) VALUES ('hello'), ('world');"));
  builder.add_address_book(
      sqlite_image("CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY, First TEXT);"
                   "INSERT INTO ABPerson (First) VALUES ('Ada');"));
  builder.add_address_book_images(sqlite_image("CREATE TABLE ABThumbnailImage (record_id INTEGER, data BLOB);"));
  builder.add_attachment("ab/12/X/IMG_0001.HEIC", bytes_of("heic bytes"));
  return builder;
}

}  // namespace vlm::backup::testing
