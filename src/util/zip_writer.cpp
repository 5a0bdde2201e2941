/*
 * Writes a ZIP archive front to back: start_entry puts down a local header, write compresses and
 * counts the data, and finish_entry goes back to fill in the CRC and sizes and queues the entry's
 * central record. The shared state holds one open entry, an output block of 1 MiB and the central
 * directory, which grows in memory until finish appends it with the end records and publishes the
 * file. Offsets are the bytes flushed plus those still in the block, so new output must go through
 * append or deflate_into_block. add_file and add_bytes run the three entry steps in one call.
 */
#include "util/zip_writer.hpp"
#include "util/os_error.hpp"
#include "util/zip_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "util/partial_file.hpp"
#include "util/regular_file.hpp"
#include "util/unique_fd.hpp"

namespace vlm::util {

namespace fs = std::filesystem;

namespace {

// Serves as the size of the output block, of the read buffer and of the pieces fed to zlib, so it
// must fit zlib's 32-bit counters.
constexpr std::size_t block_bytes = 1 << 20;
// The largest 32-bit value doubles as the mark that sends a reader to the ZIP64 field. A size or
// offset equal to it therefore already needs ZIP64, which is why the comparisons use >=.
constexpr std::uint32_t classic_limit = 0xffffffff;
constexpr std::uint16_t utf8_name_flag = 1 << 11;
constexpr std::uint16_t deflate_method = 8;
constexpr std::uint32_t regular_file_mode = 0100644;

// ZIP numbers are stored low byte first, whatever the machine's own order: put32 of 0x04034b50
// gives the bytes 50 4b 03 04. Bits above the sixteenth are dropped silently, so callers check the
// range first.
void put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}
void put64(std::string& out, std::uint64_t value) {
  put32(out, static_cast<std::uint32_t>(value));
  put32(out, static_cast<std::uint32_t>(value >> 32));
}
std::uint32_t clamp32(std::uint64_t value) {
  return value >= classic_limit ? classic_limit : static_cast<std::uint32_t>(value);
}

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The extended-timestamp field holds a signed 32-bit count of seconds; other instants go without it.
std::optional<std::uint32_t> extended_time(std::time_t utc) {
  // Leaves the instants from 1970 to January 2038, for which the cast cannot change the value.
  if (utc < 0 || utc > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(utc);
}

// deflateEnd frees what zlib allocated behind the stream, so it has to run before the struct
// itself goes. It expects a stream that deflateInit2 has started.
struct DeflateDeleter {
  void operator()(z_stream* stream) const {
    deflateEnd(stream);
    delete stream;
  }
};

// A name every unpacker keeps inside its folder: relative, with no ".." part and no drive, on
// either kind of separator.
bool is_contained_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive letter
  if (name.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  // Compares whole parts, so "..a" passes while "a/.." fails: the first round sees "a" and moves
  // start to 2, the second sees "..". Without a further separator, min turns npos into the name's
  // length, and start then passes the end and stops the loop.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// Packs the date as year since 1980, month and day (7, 4 and 5 bits) and the time as hour, minute
// and half seconds (5, 6 and 5 bits). 2024-03-15 12:34:56 gives 44, 3, 15 and 12, 34, 28, that is
// 0x586f and 0x645c. Seven bits of year end at 2107; anything outside gets 1980-01-01, since a
// month or day of 0 is no date.
std::pair<std::uint16_t, std::uint16_t> dos_date_time(std::time_t utc) {
  std::tm fields{};
  if (::gmtime_r(&utc, &fields) == nullptr || fields.tm_year + 1900 < 1980 || fields.tm_year + 1900 > 2107) {
    return {(0 << 9) | (1 << 5) | 1, 0};
  }
  const auto date =
      static_cast<std::uint16_t>(((fields.tm_year + 1900 - 1980) << 9) | ((fields.tm_mon + 1) << 5) | fields.tm_mday);
  const auto time = static_cast<std::uint16_t>((fields.tm_hour << 11) | (fields.tm_min << 5) | (fields.tm_sec / 2));
  return {date, time};
}

struct ZipWriter::State {
  struct Entry {
    std::string name;
    // Size promised to start_entry; finish_entry compares it with the uncompressed bytes counted
    // in `written`.
    std::uint64_t declared = 0;
    std::uint64_t written = 0;
    std::uint64_t compressed = 0;
    std::uint64_t local_offset = 0;
    // Where the compressed data begins, just after the local header; finish_entry takes the
    // compressed size as the distance from here.
    std::uint64_t data_offset = 0;
    std::uint32_t crc = 0;
    std::uint16_t flags = 0;
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    std::optional<std::uint32_t> extended;
    bool zip64 = false;  // the sizes live in a ZIP64 field of both headers
  };

  std::optional<PartialFile> file;
  // One stream serves all entries and is reset for each, which spares allocating zlib's tables
  // again.
  std::unique_ptr<z_stream, DeflateDeleter> deflater;
  std::vector<char> out;  // bytes not yet written, from file offset `flushed`
  std::uint64_t flushed = 0;
  std::optional<Entry> entry;  // the entry being written
  std::string directory;
  std::uint64_t entry_count = 0;
  std::vector<char> buffer;  // for reading source files

  // The file position the next appended byte will get. This holds because flush writes strictly in
  // sequence and patch uses pwrite, which leaves the descriptor's position alone.
  std::uint64_t offset() const { return flushed + out.size(); }

  // Empties the block completely, going on after short writes and interrupted calls. `flushed`
  // moves only once the whole block is out, and a write of zero bytes counts as an I/O error so
  // that the loop cannot spin.
  std::expected<void, std::string> flush() {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(file->fd(), out.data() + done, out.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error_text(errno));
      }
      if (n == 0) return std::unexpected(os_error_text(EIO));
      done += static_cast<std::size_t>(n);
    }
    flushed += out.size();
    out.clear();
    return {};
  }

  // Flushes first when the bytes would not fit, so a piece is held in one block and not split. A
  // piece larger than the block, such as a long central directory, is taken in whole and flushed
  // at once.
  std::expected<void, std::string> append(std::string_view bytes) {
    if (out.size() + bytes.size() > block_bytes) {
      if (auto flushed_now = flush(); !flushed_now) return flushed_now;
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
    if (out.size() >= block_bytes) return flush();
    return {};
  }

  // Overwrites bytes written earlier: still in the block, or already in the file.
  std::expected<void, std::string> patch(std::uint64_t at, std::string_view bytes) {
    // A header was appended in one piece and flush empties the whole block, so the bytes to patch
    // lie entirely on one side of `flushed`. No patch has to be split between memory and file.
    if (at >= flushed) {
      std::memcpy(out.data() + (at - flushed), bytes.data(), bytes.size());
      return {};
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(file->fd(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error_text(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  // Runs the compressor over `input` (none with Z_FINISH) into the block.
  std::expected<void, std::string> deflate_into_block(std::span<const char> input, int mode) {
    z_stream& stream = *deflater;
    // zlib declares its input pointer without const, but deflate only reads through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    for (;;) {
      constexpr std::size_t room = 64 * 1024;
      // Gives the compressor at least 64 KiB to write into each round: the block is flushed once
      // it holds more than 983,040 bytes. The subtraction is unsigned and relies on the block not
      // exceeding block_bytes between calls.
      if (block_bytes - out.size() < room) {
        if (auto flushed_now = flush(); !flushed_now) return flushed_now;
      }
      const std::size_t before = out.size();
      // Opens the block to its full size for zlib to write into, then cuts it back to what was
      // produced. With 100 bytes before and 40 written, avail_out ends at block_bytes - 140 and
      // the block is left with 140.
      out.resize(block_bytes);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      stream.avail_out = static_cast<uInt>(block_bytes - before);
      const int status = ::deflate(&stream, mode);
      out.resize(block_bytes - stream.avail_out);
      if (status == Z_STREAM_END) return {};
      // Z_BUF_ERROR says that no progress was possible this round, not that the stream is broken;
      // under Z_FINISH it asks for another call with more room.
      if (status != Z_OK && status != Z_BUF_ERROR) return std::unexpected(std::string("The compressor failed."));
      // Taking in all the input is enough here: zlib may hold output back until later input or
      // Z_FINISH. Under Z_FINISH the loop goes on to Z_STREAM_END, or the end of the data would be
      // missing.
      if (mode == Z_NO_FLUSH && stream.avail_in == 0) return {};
    }
  }

  // Lays out 30 fixed bytes, the name, then the extra fields. finish_entry patches by these
  // positions, so the ZIP64 field must stay directly after the name, and any change of order or
  // width here must be matched there.
  std::string local_header(const Entry& e) const {
    std::string header;
    put32(header, zip::local_signature);
    put16(header, e.zip64 ? 45 : 20);
    put16(header, e.flags);
    put16(header, deflate_method);
    put16(header, e.time);
    put16(header, e.date);
    put32(header, 0);  // CRC-32 and sizes are filled in once the data is written
    put32(header, e.zip64 ? classic_limit : 0);
    put32(header, e.zip64 ? classic_limit : 0);
    put16(header, static_cast<std::uint32_t>(e.name.size()));
    // Each extra field has 4 bytes of id and length before its content: 4 + 16 for two 64-bit
    // sizes, 4 + 5 for a flag byte and a 32-bit time.
    put16(header, (e.zip64 ? 20 : 0) + (e.extended ? 9 : 0));
    header += e.name;
    if (e.zip64) {
      put16(header, zip::zip64_field_id), put16(header, 16);
      put64(header, 0), put64(header, 0);
    }
    if (e.extended) {
      put16(header, zip::extended_time_field_id), put16(header, 5);
      header += static_cast<char>(1);  // the modification time only
      put32(header, *e.extended);
    }
    return header;
  }

  // Repeats the finished entry for the central directory. The ZIP64 field holds just the values
  // whose classic fields are saturated, in fixed order: uncompressed size, compressed size,
  // offset. That makes 16 bytes for the sizes, 8 for the offset alone and 24 for both; a small
  // entry placed beyond 4 GiB has the offset alone.
  void add_central_record(const Entry& e) {
    const bool large_sizes = e.zip64 || e.written >= classic_limit || e.compressed >= classic_limit;
    const bool large_offset = e.local_offset >= classic_limit;
    std::string zip64;
    if (large_sizes) put64(zip64, e.written), put64(zip64, e.compressed);
    if (large_offset) put64(zip64, e.local_offset);
    const bool needs_zip64 = !zip64.empty();
    put32(directory, zip::central_signature);
    put16(directory, (3 << 8) | (needs_zip64 ? 45 : 20));  // made on Unix
    put16(directory, needs_zip64 ? 45 : 20);
    put16(directory, e.flags);
    put16(directory, deflate_method);
    put16(directory, e.time);
    put16(directory, e.date);
    put32(directory, e.crc);
    put32(directory, large_sizes ? classic_limit : static_cast<std::uint32_t>(e.compressed));
    put32(directory, large_sizes ? classic_limit : static_cast<std::uint32_t>(e.written));
    put16(directory, static_cast<std::uint32_t>(e.name.size()));
    put16(directory, static_cast<std::uint32_t>((needs_zip64 ? 4 + zip64.size() : 0) + (e.extended ? 9 : 0)));
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    // The upper half of the external attributes holds the Unix mode: 0100644 is 0x81a4, stored as
    // 0x81a40000.
    put32(directory, regular_file_mode << 16);
    put32(directory, large_offset ? classic_limit : static_cast<std::uint32_t>(e.local_offset));
    directory += e.name;
    if (needs_zip64) {
      put16(directory, zip::zip64_field_id), put16(directory, static_cast<std::uint32_t>(zip64.size()));
      directory += zip64;
    }
    if (e.extended) {
      put16(directory, zip::extended_time_field_id), put16(directory, 5);
      directory += static_cast<char>(1);
      put32(directory, *e.extended);
    }
  }
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
// Defined here, where State is complete; unique_ptr could not destroy it from the header, which
// only declares it.
ZipWriter::~ZipWriter() = default;

const fs::path& ZipWriter::partial_path() const { return state_->file->marked_path(); }

std::expected<ZipWriter, std::string> ZipWriter::create(const fs::path& dest) {
  auto state = std::make_unique<State>();
  auto file = PartialFile::create(dest, 0644);
  if (!file) return std::unexpected(file.error());
  state->file.emplace(std::move(*file));
  state->deflater.reset(new z_stream{});
  // Negative window bits ask for raw Deflate data without zlib's own header and checksum, which is
  // what a ZIP entry holds.
  if (deflateInit2(state->deflater.get(), 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    // Its deleter ends the stream, which never started: the stream itself is freed alone.
    delete state->deflater.release();
    return std::unexpected(std::string("The compressor could not be started."));
  }
  state->out.reserve(block_bytes);
  state->buffer.resize(block_bytes);
  return ZipWriter(std::move(state));
}

// Checks the name and builds the entry in a local variable, which becomes the open entry only
// after its header is appended. A refused name therefore writes nothing and leaves the writer
// ready for another entry.
std::expected<void, std::string> ZipWriter::start_entry(std::string_view name, std::uint64_t size, std::time_t mtime) {
  State& state = *state_;
  // A programmer error: entries are written one after the other.
  if (state.entry) return std::unexpected(std::string("An entry is still being written."));
  if (name.size() > 0xffff) return std::unexpected(os_error_text(ENAMETOOLONG));
  if (!is_contained_name(name)) {
    return std::unexpected(fmt::format(
        "Refusing the entry name {}: it could reach outside the folder it is unpacked into", std::string(name)));
  }
  State::Entry e;
  e.name = std::string(name);
  e.declared = size;
  e.flags = is_ascii(name) ? 0 : utf8_name_flag;
  std::tie(e.date, e.time) = dos_date_time(mtime);
  e.extended = extended_time(mtime);
  // Deflate can grow data a little: sizes that might pass the classic limit get ZIP64 fields now.
  e.zip64 = size >= classic_limit || deflateBound(state.deflater.get(), size) >= classic_limit;
  e.local_offset = state.offset();
  if (deflateReset(state.deflater.get()) != Z_OK) return std::unexpected(std::string("The compressor failed."));
  e.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  if (auto appended = state.append(state.local_header(e)); !appended) return appended;
  e.data_offset = state.offset();
  state.entry = std::move(e);
  return {};
}

std::expected<void, std::string> ZipWriter::write(std::span<const char> data) {
  State& state = *state_;
  if (!state.entry) return std::unexpected(std::string("No entry is being written."));
  // zlib counts in 32 bits: feed it in blocks.
  while (!data.empty()) {
    const auto part = data.first(std::min<std::size_t>(data.size(), block_bytes));
    // The CRC and `written` cover the data before compression, as the ZIP headers require.
    state.entry->crc = static_cast<std::uint32_t>(
        crc32(state.entry->crc, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(part.size())));
    state.entry->written += part.size();
    if (auto deflated = state.deflate_into_block(part, Z_NO_FLUSH); !deflated) return deflated;
    data = data.subspan(part.size());
  }
  return {};
}

std::expected<void, std::string> ZipWriter::finish_entry() {
  State& state = *state_;
  if (!state.entry) return std::unexpected(std::string("No entry is being written."));
  // Needed for an empty entry too: Deflate has to write a closing block even when there is no
  // data.
  if (auto deflated = state.deflate_into_block({}, Z_FINISH); !deflated) return deflated;
  // Taken out of the state before the checks below, so a failure from here on leaves no entry
  // open, and the entry gets no central record.
  State::Entry e = std::move(*state.entry);
  state.entry.reset();
  if (e.written != e.declared) return std::unexpected(std::string("The entry's data differs from its size."));
  e.compressed = state.offset() - e.data_offset;
  // Without a ZIP64 field in the local header there is nowhere to put a larger compressed size,
  // and adding one now would mean moving the data.
  if (!e.zip64 && e.compressed >= classic_limit) return std::unexpected(os_error_text(EFBIG));
  std::string fields;
  put32(fields, e.crc);
  put32(fields, e.zip64 ? classic_limit : static_cast<std::uint32_t>(e.compressed));
  put32(fields, e.zip64 ? classic_limit : static_cast<std::uint32_t>(e.written));
  // The CRC comes 14 bytes into the header, after the signature (4) and five 16-bit fields (10),
  // with the compressed and uncompressed sizes behind it.
  if (auto patched = state.patch(e.local_offset + 14, fields); !patched) return patched;
  if (e.zip64) {
    std::string sizes;
    put64(sizes, e.written);
    put64(sizes, e.compressed);
    // Skips the 30 fixed bytes, the name, and the field's id and length. For a 10-byte name at
    // offset 1000 the sizes start at 1044. Here the uncompressed size comes first, the reverse of
    // the classic fields.
    if (auto patched = state.patch(e.local_offset + 30 + e.name.size() + 4, sizes); !patched) return patched;
  }
  state.add_central_record(e);
  state.entry_count += 1;
  return {};
}

std::expected<void, std::string> ZipWriter::add_file(std::string_view name, const fs::path& source, std::time_t mtime) {
  // Looked at before it is opened: a pipe or a device is never opened.
  auto opened = open_regular_path(source, {.follow_final = true});
  if (!opened) {
    const bool special = opened.error().kind == OpenRefusal::folder || opened.error().kind == OpenRefusal::special;
    return std::unexpected(os_error_text(special ? EISDIR : opened.error().code));
  }
  const UniqueFd fd = std::move(*opened);
  // Asked of the open descriptor, so the size belongs to the very file that is read below.
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (auto begun = start_entry(name, size, mtime); !begun) return begun;
  std::uint64_t copied = 0;
  while (true) {
    const ssize_t count = ::read(fd.get(), state_->buffer.data(), state_->buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (count == 0) break;
    copied += static_cast<std::uint64_t>(count);
    // The size went into the entry's header; a file that changed under us would make it lie.
    if (copied > size) break;
    if (auto written = write({state_->buffer.data(), static_cast<std::size_t>(count)}); !written) return written;
  }
  // Catches a file that shrank as well as one that grew. The entry stays open on this return, so a
  // following start_entry or finish is refused.
  if (copied != size) return std::unexpected(fmt::format("{} changed while it was packed.", source.string()));
  return finish_entry();
}

std::expected<void, std::string> ZipWriter::add_bytes(std::string_view name, std::span<const std::uint8_t> bytes,
                                                      std::time_t mtime) {
  if (auto begun = start_entry(name, bytes.size(), mtime); !begun) return begun;
  if (auto written = write({reinterpret_cast<const char*>(bytes.data()), bytes.size()}); !written) return written;
  return finish_entry();
}

// Appends the directory, then the ZIP64 record and its locator when needed, then the classic end
// record, which readers look for at the end of the file. The directory's offset has to be taken
// before it is appended.
std::expected<void, std::string> ZipWriter::finish() {
  State& state = *state_;
  if (state.entry) return std::unexpected(std::string("An entry is still being written."));
  const std::uint64_t directory_offset = state.offset();
  const std::uint64_t directory_size = state.directory.size();
  if (auto appended = state.append(state.directory); !appended) return appended;
  std::string end;
  const bool zip64 = state.entry_count > 0xffff || directory_offset >= classic_limit || directory_size >= classic_limit;
  if (zip64) {
    const std::uint64_t record_offset = state.offset();
    put32(end, zip::zip64_end_signature);
    // Counts two 16-bit, two 32-bit and four 64-bit fields: 4 + 8 + 32.
    put64(end, 44);  // the record's size after this field
    put16(end, (3 << 8) | 45), put16(end, 45);
    put32(end, 0), put32(end, 0);
    put64(end, state.entry_count), put64(end, state.entry_count);
    put64(end, directory_size), put64(end, directory_offset);
    put32(end, zip::zip64_locator_signature);
    put32(end, 0);
    put64(end, record_offset);
    put32(end, 1);
  }
  // With 70,000 entries the classic record says 65,535 and the ZIP64 record holds the real count.
  const auto count16 = static_cast<std::uint32_t>(std::min<std::uint64_t>(state.entry_count, 0xffff));
  put32(end, zip::end_signature);
  put16(end, 0), put16(end, 0);
  put16(end, count16), put16(end, count16);
  put32(end, clamp32(directory_size));
  put32(end, clamp32(directory_offset));
  put16(end, 0);  // comment
  if (auto appended = state.append(end); !appended) return appended;
  // The block must be empty before publishing, or the end records would still be in memory when
  // the file takes its final name.
  if (auto flushed = state.flush(); !flushed) return flushed;
  if (auto published = state.file->publish(); !published) return std::unexpected(os_error_text(published.error()));
  return {};
}

}  // namespace vlm::util
