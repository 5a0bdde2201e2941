#pragma once
// What the backup suites share: the storage sandbox, small byte helpers, and a sample backup.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/keybag.hpp"
#include "fixtures/backup_builder.hpp"
#include "support/files.hpp"
#include "support/storage_sandbox.hpp"

namespace vlm::backup::testing {

using Bytes = vlm::testing::Bytes;
using vlm::testing::bytes_of;
using vlm::testing::run_sql;
using vlm::testing::sqlite_image;
using vlm::testing::text_of;
inline Bytes read_all(const std::filesystem::path& path) { return vlm::testing::read_bytes(path); }
inline void write_all(const std::filesystem::path& path, std::string_view contents) {
  vlm::testing::write_file(path, contents);
}

// The storage sandbox of the backup suites.
class Sandbox : public vlm::testing::StorageSandbox {
 public:
  Sandbox() : StorageSandbox("vlm-backup-test") {}

  // <tmp>/velmarinth-<uid>/velmarinth-decrypted
  std::filesystem::path decryption_root() const;
};

// The class keys the generator wrapped into an encrypted backup's keybag.
ClassKeys keys_of(const fixtures::WrittenBackup& backup);

// A backup with sms.db and the two address-book databases, real SQLite images all.
fixtures::BackupBuilder sample_backup(std::string_view udid);

// A binary property list written object by object, exactly as given, so tests can build what
// libplist's own writer never would (a NUL inside a string, shared or cyclic references, depth).
class BinaryPlistWriter {
 public:
  // Each returns the new object's number.
  std::uint32_t ascii(std::string_view text);
  std::uint32_t utf16(std::u16string_view text);
  std::uint32_t array(const std::vector<std::uint32_t>& items);
  std::uint32_t dict(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& entries);
  // Replaces an object made before, to close a cycle.
  void set_array(std::uint32_t object, const std::vector<std::uint32_t>& items);

  Bytes write(std::uint32_t top) const;

 private:
  std::vector<Bytes> objects_;
};

// An XML property list of `depth` arrays within each other.
std::string nested_xml_arrays(std::size_t depth);

inline constexpr std::string_view sample_udid = "00008030-001A2B3C4D5E6F70";
inline constexpr std::string_view sample_password = "correct horse";

}  // namespace vlm::backup::testing
