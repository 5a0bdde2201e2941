#pragma once
// The central directory of a ZIP file read as it is stored, beside the one ZIP writer: the records'
// raw names and extra fields and the local headers they point at, for checks that must see what
// the library reader hides (it ends names at a NUL and takes the central directory's name where
// another reader may take the local header's). The entries' data is left to the library reader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::util {

// One central-directory record (signature 0x02014b50), its sizes and offset taken from the ZIP64
// field where the classic ones are saturated.
struct ZipCentralRecord {
  std::string name;   // the name's bytes as stored, NULs included
  std::string extra;  // the extra fields
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  // None when the classic field is saturated and no ZIP64 field gives it.
  std::optional<std::uint64_t> local_header_offset;
};

// A local header (signature 0x04034b50): the name and extra fields its entry is given there.
struct ZipLocalHeader {
  std::string name;
  std::string extra;
};

class ZipDirectory {
 public:
  // Reads the central directory of the open ZIP file `fd` (classic or ZIP64 end records); none
  // when no end record or directory can be made out.
  static std::optional<ZipDirectory> read(int fd);

  // The records in stored order, up to the first that cannot be made out.
  const std::vector<ZipCentralRecord>& records() const { return records_; }
  // False when a record could not be made out and the listing stops before the directory's end.
  bool complete() const { return complete_; }

  // The local header `record` points at; none when it lies outside the file, does not start with
  // the signature or cannot be read whole.
  std::optional<ZipLocalHeader> local_header(const ZipCentralRecord& record) const;

 private:
  ZipDirectory(int fd, std::uint64_t file_size) : fd_(fd), file_size_(file_size) {}

  int fd_;
  std::uint64_t file_size_;
  std::vector<ZipCentralRecord> records_;
  bool complete_ = true;
};

// The Info-ZIP Unicode path fields (0x7075: version, CRC of the name, the name in UTF-8) of an
// extra block, each whole as its size, ":" and its bytes, one after the other; "" when none.
std::string zip_unicode_path_fields(std::string_view extra);

}  // namespace vlm::util
