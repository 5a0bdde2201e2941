#pragma once
// A ZIP file written through libarchive: Deflate entries of regular files (mode 0644) with one
// modification time, streamed from their source files in blocks. The file is built under
// "<dest>.partial-<pid>" beside the destination and renamed over it only once complete, so a
// failure never leaves a truncated package nor removes an earlier file at dest. ZIP64 records
// appear only past the classic limits (4 GiB, 65,535 entries).

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vlm::util {

class ZipWriter {
 public:
  // Creates the partial file beside `dest`. Error: the operating system's text.
  static std::expected<ZipWriter, std::string> create(const std::filesystem::path& dest);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  // Without a successful finish the partial file is removed.
  ~ZipWriter();

  // `mtime` is a UTC instant; the entry's MS-DOS fields hold its UTC date and time (two-second
  // resolution, 1980-01-01 00:00:00 when it lies outside 1980–2107). Errors: the operating
  // system's text for reading `source`, libarchive's for writing.
  std::expected<void, std::string> add_file(std::string_view name, const std::filesystem::path& source,
                                            std::time_t mtime);
  std::expected<void, std::string> add_bytes(std::string_view name, std::span<const std::uint8_t> bytes,
                                             std::time_t mtime);

  // Writes the central directory, flushes the file to disk and renames it to dest.
  std::expected<void, std::string> finish();

  const std::filesystem::path& partial_path() const;

  struct State;

 private:
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The instant to hand libarchive for `utc`: libarchive fills the MS-DOS fields from local time, so
// the instant is shifted by the local UTC offset (its extended-timestamp field then carries the
// shifted value too). Outside the MS-DOS range: the instant of 1980-01-01 00:00:00 local.
std::time_t zip_local_instant_for_utc(std::time_t utc);

}  // namespace vlm::util
