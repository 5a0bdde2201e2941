#pragma once
// The one ZIP writer of the application (bundles and verified exports): Deflate entries of regular
// files (Unix mode 0644) with one modification time, streamed in blocks. The file is built beside
// the destination as a PartialFile (nameless where the file system allows), flushed to disk and
// renamed over the destination only once complete, so neither a failure nor a killed process
// leaves a truncated file or removes an earlier one. ZIP64 records appear only past the classic
// limits (4 GiB, 65,535 entries). Written here rather than through a library because a library
// writer fills the MS-DOS fields from local time, which cannot express every UTC time.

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
  // Creates the temporary file beside `dest`. Error: the operating system's text.
  static std::expected<ZipWriter, std::string> create(const std::filesystem::path& dest);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  // Without a successful finish the temporary file is removed.
  ~ZipWriter();

  // `mtime` is a UTC instant: the MS-DOS fields hold its UTC date and time (two-second resolution,
  // 1980-01-01 00:00:00 outside 1980–2107), the extended-timestamp field the instant itself.
  // Non-ASCII names carry the UTF-8 flag. Errors of these calls: the operating system's text.
  std::expected<void, std::string> start_entry(std::string_view name, std::uint64_t size, std::time_t mtime);
  std::expected<void, std::string> write(std::span<const char> data);
  // Fails when the data written differs from the size given to start_entry.
  std::expected<void, std::string> finish_entry();

  // One whole entry from a regular file, or from bytes. Reading `source` fails with the operating
  // system's text, a file that changes size while it is packed with a sentence of ours.
  std::expected<void, std::string> add_file(std::string_view name, const std::filesystem::path& source,
                                            std::time_t mtime);
  std::expected<void, std::string> add_bytes(std::string_view name, std::span<const std::uint8_t> bytes,
                                             std::time_t mtime);

  // Writes the central directory, flushes the file to disk and renames it to dest.
  std::expected<void, std::string> finish();

  // The temporary file's name; empty while it has none.
  const std::filesystem::path& partial_path() const;

  struct State;

 private:
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The MS-DOS (date, time) fields of a UTC instant, taken from its UTC calendar fields.
std::pair<std::uint16_t, std::uint16_t> dos_date_time(std::time_t utc);

}  // namespace vlm::util
