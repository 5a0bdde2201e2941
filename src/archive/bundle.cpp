/*
 * Packs an archive folder into a ZIP bundle and unpacks such a bundle into a storage location.
 * Export checks that the backup opens or is merely locked, then streams its files through
 * BundleWriter into a partial file that is renamed to the destination once complete. Import
 * unpacks into a temporary folder, checks the metadata and the backup there, and renames the
 * folder into place; ImportFolderGuard removes it on any earlier return. Group data travels as an
 * extra entry, which export adds and import takes out before the move.
 */
#include "archive/bundle.hpp"
#include "util/unique_fd.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "archive/backup_dirs.hpp"
#include "archive/create_archive.hpp"
#include "archive/device_busy.hpp"
#include "backup/open_backup.hpp"
#include "messages/backup_stats.hpp"
#include "platform/contained_files.hpp"
#include "platform/folders.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

namespace {

// Size of the one buffer that an export or import reuses for all its files, so memory use does not
// grow with file size.
constexpr std::size_t chunk_bytes = 1024 * 1024;

// Freeing a writer that is still open also closes it, but the result is lost here, so
// write_bundle_into closes it explicitly first.
struct WriteDeleter {
  void operator()(::archive* handle) const { archive_write_free(handle); }
};
struct ReadDeleter {
  void operator()(::archive* handle) const { archive_read_free(handle); }
};
struct EntryDeleter {
  void operator()(::archive_entry* entry) const { archive_entry_free(entry); }
};

std::string errno_text(int code) { return platform::os_error_text(code); }

// libarchive returns null when it has no message, and a std::string must not be built from null.
std::string writer_error(::archive* writer) {
  const char* text = archive_error_string(writer);
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

// libarchive fills the entry's MS-DOS date and time from the local time of its mtime; this time
// reads as the UTC clock of `now` in those fields.
std::time_t dos_time_reading_utc(std::time_t now) {
  std::tm utc{};
  gmtime_r(&now, &utc);
  // gmtime_r leaves this at 0, which would put the result an hour off while daylight saving time
  // applies; -1 lets mktime work it out for that date.
  utc.tm_isdst = -1;
  // In a zone two hours ahead of UTC, 12:00 UTC is read here as 12:00 local time, which is 10:00
  // UTC. libarchive turns that back into local time and stores 12:00.
  const std::time_t shifted = std::mktime(&utc);
  return shifted == static_cast<std::time_t>(-1) ? now : shifted;
}

// fetch_add gives each call in this process its own number, and the process id in the name keeps
// processes apart, so concurrent runs do not share a temporary path.
std::atomic<std::uint64_t> partial_counter{0};
std::atomic<std::uint64_t> import_counter{0};

// Writes one entry at a time: start, then write until the announced size is reached, then
// finish_entry. The writer is borrowed and has to outlive this object. Once a call has failed, the
// bundle is given up, as write_bundle_into does.
class BundleWriter {
 public:
  BundleWriter(::archive* writer, std::time_t mtime) : writer_(writer), mtime_(mtime) {}

  std::expected<void, std::string> start(std::string_view name, std::int64_t size) {
    std::unique_ptr<::archive_entry, EntryDeleter> entry(archive_entry_new());
    // The copy supplies the terminating NUL that a string_view need not have.
    archive_entry_set_pathname_utf8(entry.get(), std::string(name).c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), size);
    // Every entry gets the time of the export, not the modification time of its file.
    archive_entry_set_mtime(entry.get(), mtime_, 0);
    if (archive_write_header(writer_, entry.get()) != ARCHIVE_OK) {
      return std::unexpected("zip start_file: " + writer_error(writer_));
    }
    return {};
  }

  std::expected<void, std::string> write(const char* data, std::size_t size) {
    while (size > 0) {
      const auto written = archive_write_data(writer_, data, size);
      // Zero counts as a failure too, since the loop would otherwise never end.
      if (written <= 0) return std::unexpected("zip write: " + writer_error(writer_));
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return {};
  }

  std::expected<void, std::string> finish_entry() {
    if (archive_write_finish_entry(writer_) != ARCHIVE_OK)
      return std::unexpected("zip write: " + writer_error(writer_));
    return {};
  }

  // Streams one open file of `info.st_size` bytes into a new entry.
  std::expected<void, std::string> add_file(int file, const struct stat& info, const fs::path& path,
                                            std::string_view name, std::vector<char>& buffer) {
    // The size goes into the header before any data is read, so the loop below has to deliver
    // exactly that many bytes, whatever happens to the file meanwhile.
    if (auto started = start(name, info.st_size); !started) return started;
    std::int64_t left = info.st_size;
    while (left > 0) {
      const auto got = ::read(file, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected("reading " + path.string() + ": " + errno_text(errno));
      }
      // End of file before st_size bytes: the entry cannot be completed as announced, so the
      // export fails.
      if (got == 0) return std::unexpected("reading " + path.string() + ": the file shrank while it was read");
      // A file that grew is cut at the announced size. With 1.5 MiB announced and 2 MiB now
      // present, the first read gives 1 MiB and at most 0.5 MiB of the second is taken.
      const auto take = std::min<std::int64_t>(got, left);
      if (auto written = write(buffer.data(), static_cast<std::size_t>(take)); !written) return written;
      left -= take;
    }
    return finish_entry();
  }

 private:
  ::archive* writer_;
  std::time_t mtime_;
};

// The descriptor stays the caller's: the writer does not close it, so write_archive_bundle can
// still sync it after this returns.
std::expected<void, std::string> write_bundle_into(int fd, const fs::path& folder, const BundleExtraEntries& extras) {
  std::unique_ptr<::archive, WriteDeleter> writer(archive_write_new());
  if (!writer) return std::unexpected(std::string("zip start_file: out of memory"));
  // ZIP64 stays at the writer's default (only where an entry or the whole needs it).
  if (archive_write_set_format_zip(writer.get()) != ARCHIVE_OK ||
      archive_write_set_options(writer.get(), "zip:compression=deflate,zip:compression-level=6") != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(writer.get(), 1) != ARCHIVE_OK ||
      archive_write_open_fd(writer.get(), fd) != ARCHIVE_OK) {
    return std::unexpected("Couldn't create the export file: " + writer_error(writer.get()));
  }
  BundleWriter bundle(writer.get(), dos_time_reading_utc(std::time(nullptr)));
  std::vector<char> buffer(chunk_bytes);

  // Only the archive's regular files are packed: a link inside it is skipped, never followed.
  auto walked = platform::for_each_contained_file(
      folder, [&](int file, const std::string& relative, const struct stat& info) -> std::expected<void, std::string> {
        // The entry name is handed over as UTF-8, so bytes that are not valid UTF-8 are replaced.
        // The path with the original bytes is used only in error texts.
        const std::string name = util::utf8_lossy(relative);
        // An extra entry takes the place of a file of the same name, so the bundle does not hold
        // that name twice.
        const bool replaced = std::ranges::any_of(extras, [&](const auto& extra) { return extra.first == name; });
        if (replaced) return {};
        return bundle.add_file(file, info, folder / relative, name, buffer);
      });
  if (!walked) return walked;
  for (const auto& [name, bytes] : extras) {
    if (auto started = bundle.start(name, static_cast<std::int64_t>(bytes.size())); !started) return started;
    if (auto written = bundle.write(bytes.data(), bytes.size()); !written) return written;
    if (auto finished = bundle.finish_entry(); !finished) return finished;
  }
  // Closing writes the central directory, without which the ZIP cannot be read. A full disk may
  // show up only here.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return std::unexpected("finishing zip: " + writer_error(writer.get()));
  }
  return {};
}

// Used for cleanup only, so a failure is ignored and the error already on its way to the caller is
// kept.
void remove_tree(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Removes the import folder unless the import reached its end.
class ImportFolderGuard {
 public:
  explicit ImportFolderGuard(fs::path path) : path_(std::move(path)) {}
  // A copy would remove the same folder a second time, possibly after the import had succeeded.
  ImportFolderGuard(const ImportFolderGuard&) = delete;
  ImportFolderGuard& operator=(const ImportFolderGuard&) = delete;
  ~ImportFolderGuard() {
    if (armed_) remove_tree(path_);
  }
  void disarm() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = true;
};

// The backslash counts as well, so "..\x" is judged like "../x" on every platform.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// Writes one regular entry to `target`, creating the folders above it. On failure a partly written
// file may remain; it goes when the guard removes the whole import folder.
std::expected<void, std::string> unpack_file(::archive* reader, ::archive_entry* entry, const fs::path& target,
                                             std::vector<char>& buffer) {
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error) return std::unexpected(platform::os_error_text(error));
  // An earlier entry of the same name is replaced; a link planted at the name is never followed.
  util::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return std::unexpected("writing " + target.string() + ": " + errno_text(errno));
  // An entry may come without a size; the limit below then does not apply and the data runs until
  // the reader reports its end.
  const bool size_known = archive_entry_size_is_set(entry) != 0;
  const std::int64_t declared = archive_entry_size(entry);
  std::int64_t total = 0;
  for (;;) {
    const auto got = archive_read_data(reader, buffer.data(), buffer.size());
    if (got < 0) {
      const char* text = archive_error_string(reader);
      return std::unexpected(text != nullptr ? std::string(text) : std::string("unreadable entry data"));
    }
    if (got == 0) break;
    // Counted before the chunk is written, so at most the declared number of bytes reaches the
    // disk.
    total += got;
    // The data may not outgrow the size the entry declares.
    if (size_known && total > declared) return std::unexpected(std::string("Bundle entry is larger than it declares."));
    const char* data = buffer.data();
    auto left = static_cast<std::size_t>(got);
    while (left > 0) {
      const auto written = ::write(out.get(), data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  // Closed by hand because a delayed write error can surface here, where a destructor could not
  // report it. release gives up ownership first, so the descriptor is not closed twice.
  if (::close(out.release()) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// Reads a little-endian number of up to 4 bytes, highest byte first: 50 4B 01 02 gives 0x02014b50.
// There is no bounds check, so the caller must know that at + width lies within `bytes`.
std::uint32_t le(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
std::uint64_t le64(std::string_view bytes, std::size_t at) {
  return le(bytes, at, 4) | (static_cast<std::uint64_t>(le(bytes, at + 4, 4)) << 32);
}

// Returns true only when all `size` bytes were read; an error or an early end of file gives false.
// pread leaves the file offset alone, so the ZIP reader using the same descriptor is not
// disturbed.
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

// The ZIP reader ends names at a NUL, so "a\0../x" would reach the checks as "a": look at the
// raw names of the central directory first. A directory this cannot make out is left to the reader.
bool central_directory_has_nul_name(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_size < 22) return false;
  const auto file_size = static_cast<std::uint64_t>(info.st_size);
  // The end record is 22 bytes plus a comment of at most 65535, so it has to start within this
  // tail. A shorter file is read whole.
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 22 + 65535);
  std::string tail;
  if (!read_at(fd, file_size - tail_size, static_cast<std::size_t>(tail_size), tail)) return false;
  // Searched from the back because the record is the last structure in the file. The second test
  // makes sure its fixed 22 bytes are all there before they are read.
  const auto end = tail.rfind(std::string_view("PK\x05\x06", 4));
  if (end == std::string::npos || end + 22 > tail.size()) return false;
  std::uint64_t directory_size = le(tail, end + 12, 4);
  std::uint64_t directory_offset = le(tail, end + 16, 4);
  // All ones in either field means that the real value is in the ZIP64 record. Its 20-byte locator
  // sits directly before the end record and holds the record's offset at byte 8.
  if ((directory_size == 0xffffffff || directory_offset == 0xffffffff) && end >= 20 &&
      le(tail, end - 20, 4) == 0x07064b50) {
    std::string record;
    if (!read_at(fd, le64(tail, end - 20 + 8), 56, record) || le(record, 0, 4) != 0x06064b50) return false;
    directory_size = le64(record, 40);
    directory_offset = le64(record, 48);
  }
  // The directory is read into memory in one piece, so its size is capped at 1 GiB.
  constexpr std::uint64_t most = 1ULL << 30;
  if (directory_size > most || directory_offset + directory_size > file_size) return false;
  std::string directory;
  if (!read_at(fd, directory_offset, static_cast<std::size_t>(directory_size), directory)) return false;
  // Each header has 46 fixed bytes, then the name, the extra field and the comment. With a 5-byte
  // name and nothing else, the next header starts 51 bytes on. The walk ends at the first position
  // without the header signature.
  for (std::size_t at = 0; at + 46 <= directory.size() && le(directory, at, 4) == 0x02014b50;) {
    const std::size_t name_size = le(directory, at + 28, 2);
    const std::size_t rest = name_size + le(directory, at + 30, 2) + le(directory, at + 32, 2);
    if (at + 46 + name_size > directory.size()) return false;
    if (std::string_view(directory).substr(at + 46, name_size).find('\0') != std::string_view::npos) return true;
    at += 46 + rest;
  }
  return false;
}

std::string reader_error(::archive* reader) {
  const char* text = archive_error_string(reader);
  return text != nullptr ? std::string(text) : std::string("unreadable ZIP file");
}

// Steps 3 to 7: every entry of the bundle into the import folder.
std::expected<void, std::string> unpack_bundle(std::string_view source, const fs::path& folder) {
  // `in` is declared before the reader, so the reader is freed while its descriptor is still open.
  util::UniqueFd in(::open(std::string(source).c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return std::unexpected("Couldn't open the bundle: " + errno_text(errno));
  std::unique_ptr<::archive, ReadDeleter> reader(archive_read_new());
  if (!reader) return std::unexpected(std::string("Not a valid bundle: out of memory"));
  archive_read_support_format_zip_seekable(reader.get());  // the central directory, in its order
  if (archive_read_open_fd(reader.get(), in.get(), 64 * 1024) != ARCHIVE_OK) {
    return std::unexpected("Not a valid bundle: " + reader_error(reader.get()));
  }
  ::archive_entry* entry = nullptr;
  // The first header is read before the folder is created, so a file that is not a ZIP fails
  // without leaving one behind. An empty ZIP gives ARCHIVE_EOF, skips the loop and is refused
  // later for its missing archive.json.
  int status = archive_read_next_header(reader.get(), &entry);
  // libarchive's failure codes lie below ARCHIVE_WARN, so an entry that only raised a warning is
  // still unpacked.
  if (status < ARCHIVE_WARN) return std::unexpected("Not a valid bundle: " + reader_error(reader.get()));

  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected("Couldn't create import dir: " + platform::os_error_text(error));

  if (central_directory_has_nul_name(in.get())) return std::unexpected(std::string(unsafe_bundle_path_text));
  std::vector<char> buffer(chunk_bytes);
  for (; status != ARCHIVE_EOF; status = archive_read_next_header(reader.get(), &entry)) {
    if (status < ARCHIVE_WARN) return std::unexpected(reader_error(reader.get()));
    const char* raw = archive_entry_pathname_utf8(entry);
    // The UTF-8 form can be null when the name cannot be converted; the raw bytes are used then.
    // With neither, the name stays empty and enclosed_bundle_name refuses it.
    if (raw == nullptr) raw = archive_entry_pathname(entry);
    const std::string_view name = raw != nullptr ? std::string_view(raw) : std::string_view();
    auto enclosed = enclosed_bundle_name(name);
    if (!enclosed) return std::unexpected(std::string(unsafe_bundle_path_text));
    // An empty result means a name such as "./" that resolves to the import folder itself. That is
    // fine for a folder entry and refused below for a file.
    const fs::path target = enclosed->empty() ? folder : folder / *enclosed;
    const auto type = archive_entry_filetype(entry);
    // A trailing separator marks a folder whatever type the entry reports. The raw name is tested
    // because enclosed_bundle_name drops that separator.
    const bool folder_entry = type == AE_IFDIR || (!name.empty() && is_separator(name.back()));
    if (folder_entry) {
      fs::create_directories(target, error);
      if (error) return std::unexpected(platform::os_error_text(error));
      continue;
    }
    // The exporter writes regular files only: links, devices and the like are refused.
    if (type != AE_IFREG || enclosed->empty()) return std::unexpected(std::string(unsafe_bundle_path_text));
    if (auto unpacked = unpack_file(reader.get(), entry, target, buffer); !unpacked) return unpacked;
  }
  return {};
}

// Takes the group data out of the unpacked folder. The current name wins over the old one, and
// both files are removed even if reading failed, so neither ends up in the stored archive.
std::optional<std::string> group_bytes_of(const fs::path& folder) {
  std::optional<std::string> bytes;
  if (auto read = util::read_file(folder / bundle_groups_name)) {
    bytes = std::move(*read);
  } else if (auto old = util::read_file(folder / bundle_old_groups_name)) {
    bytes = std::move(*old);
  }
  std::error_code ignored;
  fs::remove(folder / bundle_groups_name, ignored);
  fs::remove(folder / bundle_old_groups_name, ignored);
  return bytes;
}

}  // namespace

// The partial file lies beside the destination, so the rename stays within one file system and
// replaces an older bundle in one step. Until then the destination is untouched, and on any
// failure only the partial file is removed.
std::expected<void, std::string> write_archive_bundle(const fs::path& folder, std::string_view destination,
                                                      const BundleExtraEntries& extra_entries) {
  const fs::path dest(destination);
  const fs::path partial(std::string(destination) + ".partial-" + std::to_string(::getpid()) + "-" +
                         std::to_string(partial_counter.fetch_add(1)));
  // O_EXCL makes the open fail if the name already exists, even as a link, so no other file is
  // overwritten.
  util::UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected("Couldn't create the export file: " + errno_text(errno));
  auto written = write_bundle_into(fd.get(), folder, extra_entries);
  // Synced before the rename, so that the final name does not come to stand for data that is not
  // yet on disk. Each step runs only if the one before it succeeded, which keeps the first error.
  if (written && ::fsync(fd.get()) != 0) written = std::unexpected("finishing zip: " + errno_text(errno));
  if (written && ::close(fd.release()) != 0) written = std::unexpected("finishing zip: " + errno_text(errno));
  if (written) {
    std::error_code error;
    fs::rename(partial, dest, error);
    if (error) written = std::unexpected("Couldn't create the export file: " + platform::os_error_text(error));
  }
  if (!written) {
    std::error_code ignored;
    fs::remove(partial, ignored);
  }
  return written;
}

// Opening the backup serves as a check only; the inner scope closes it again before packing
// starts. A locked backup cannot be looked into without its password but is still exported, while
// any other error stops the export.
std::expected<void, std::string> export_archive_task(const fs::path& folder, std::string_view destination,
                                                     std::optional<std::string> group_bytes) {
  {
    auto opened = backup::open_backup_dir(folder, std::nullopt);
    if (!opened && opened.error() != backup::locked_backup_text) return std::unexpected(opened.error());
  }
  BundleExtraEntries extras;
  if (group_bytes) extras.emplace_back(std::string(bundle_groups_name), std::move(*group_bytes));
  return write_archive_bundle(folder, destination, extras);
}

// Takes the first connected location, in settings order, that has a real folder for the archive.
// The id must have a timestamp, since a live backup is not exported this way.
std::expected<void, std::string> export_archive(
    const host::AppHandle& app, std::string_view id, std::string_view destination,
    const std::function<std::optional<std::string>()>& group_bytes_of_user) {
  auto parsed = parse_backup_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->timestamp) return std::unexpected(std::string("Not an archive id (need <udid>@<timestamp>)."));
  std::optional<fs::path> folder;
  for (const auto& root : connected_locations(location_roots(app))) {
    std::error_code ignored;
    const fs::path candidate = root / "archives" / parsed->udid / *parsed->timestamp;
    // An archive folder replaced by a link is not packed: its files are not the archive's.
    if (fs::is_directory(fs::symlink_status(candidate, ignored))) {
      folder = candidate;
      break;
    }
  }
  if (!folder) return std::unexpected(std::string("That archive no longer exists."));
  // Called before the work is handed to the runtime, so the callback runs on the caller's thread.
  // An empty function means a bundle without group data.
  auto group_bytes = group_bytes_of_user ? group_bytes_of_user() : std::nullopt;
  // An exception from the task or the runtime becomes an ordinary error text.
  try {
    return app.runtime().run_blocking(
        [folder = *folder, destination = std::string(destination), group_bytes = std::move(group_bytes)]() mutable {
          return export_archive_task(folder, destination, std::move(group_bytes));
        });
  } catch (const std::exception& failure) {
    return std::unexpected(std::string(failure.what()));
  }
}

// Gives the entry's path relative to the import folder, joined with "/", or nothing if it could
// lead outside. "a/./b\..\c" becomes "a/c", while "a/../../x" is refused: the first ".." removes
// "a" and the second finds nothing left. The result can be empty, as for "a/..", and the caller
// has to handle that.
std::optional<std::string> enclosed_bundle_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (is_separator(name.front())) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // C:x, C:/x, C:\x
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // `start` may equal the size: after a trailing separator there is one more, empty part, which is
  // skipped.
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      // Refused as soon as the path climbs above its start, even if later parts would lead back
      // in.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      if (part.find(':') != std::string_view::npos) return std::nullopt;  // a prefix or a stream name
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string joined;
  for (const auto part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

// Nothing appears under the final name until every check has passed. The order matters: unpack,
// take out the group data, check the metadata, claim the device, check the backup, then move.
std::expected<ImportedBundle, std::string> import_archive_bundle(const fs::path& root, std::string_view source) {
  const fs::path archives = root / "archives";
  std::error_code error;
  fs::create_directories(archives, error);
  if (error) return std::unexpected(platform::os_error_text(error));
  // Lies under the same `archives` folder as the final place, so the rename need not copy across
  // file systems. The leading dot cannot occur in an id part, so no backup id can name this
  // folder.
  const fs::path folder =
      archives / (".import-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(import_counter.fetch_add(1)));
  // A process that ended early may have left a folder here under the same process id.
  remove_tree(folder);
  ImportFolderGuard guard(folder);

  if (auto unpacked = unpack_bundle(source, folder); !unpacked) return std::unexpected(unpacked.error());
  ImportedBundle result;
  result.group_bytes = group_bytes_of(folder);

  auto text = util::read_file(folder / "archive.json");
  // The text is checked for valid UTF-8 before parsing, and a file that fails this gets the same
  // answer as a missing one.
  if (!text || !util::is_valid_utf8(*text)) {
    return std::unexpected(std::string("Bundle is missing archive.json. Not a Velmarinth archive."));
  }
  auto info = parse_archive_info(*text);
  if (!info) return std::unexpected("Bundle's archive.json is invalid: " + info.error());
  // The id comes from the bundle and is about to become a path, so it must pass the same character
  // check as an id from a caller.
  auto parsed = parse_backup_id(info->id);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->timestamp) return std::unexpected(std::string("Bundle's archive id isn't an archive id."));
  // The id repeats the device and the timestamp. If they disagreed, the archive would be stored
  // under one name and listed under another.
  if (parsed->udid != info->udid || *parsed->timestamp != info->timestamp) {
    return std::unexpected(std::string("Bundle metadata is inconsistent. Refusing to import."));
  }
  // No build, deletion or backup run of this device may overlap the checks and the move.
  auto claim = claim_device(parsed->udid);
  if (!claim) return std::unexpected(claim.error());

  {
    auto opened = backup::open_backup_dir(folder, std::nullopt);
    // A backup that opens is counted afresh, and these figures replace the bundle's in the
    // returned record. archive.json itself is moved as it came.
    if (opened) {
      {
        // The inner scope ends the use of this database before the statistics are computed from
        // the same backup.
        auto sms_db = backup::open_sms_db(*opened);
        if (!sms_db) return std::unexpected(sms_db.error());
        auto messages = count_messages(*sms_db);
        if (!messages) return std::unexpected("Bundle's sms.db couldn't be read: " + messages.error());
        info->message_count = *messages;
      }
      if (auto stats = messages::compute_backup_stats(*opened)) {
        info->conversation_count = static_cast<std::int64_t>(stats->chat_count);
        info->visible_message_count = stats->message_count;
      } else {
        // Without fresh statistics the counts are cleared, so the bundle's own figures are not
        // passed on as if they had been confirmed.
        info->conversation_count.reset();
        info->visible_message_count.reset();
      }
    } else if (opened.error() == backup::locked_backup_text) {
      // The counts of a locked backup cannot be checked, so those in the metadata stand; only its
      // `encrypted` flag is compared.
      if (!info->encrypted) {
        return std::unexpected(
            std::string("Bundle looks encrypted but its metadata says otherwise. Refusing to import."));
      }
    } else {
      return std::unexpected(opened.error());
    }
  }

  const fs::path device_archives = archives / parsed->udid;
  fs::create_directories(device_archives, error);
  if (error) return std::unexpected(platform::os_error_text(error));
  const fs::path final_dir = device_archives / *parsed->timestamp;
  // Needed because rename would silently replace an empty folder. symlink_status also sees a
  // dangling link, and a failed lookup counts as occupied.
  if (fs::symlink_status(final_dir, error).type() != fs::file_type::not_found) {
    return std::unexpected(std::string(
        "You already have this archive (same device and timestamp). Delete the existing one first if you want to "
        "replace it."));
  }
  fs::rename(folder, final_dir, error);
  if (error) return std::unexpected("Couldn't move the imported archive into place: " + platform::os_error_text(error));
  // Disarmed only after the rename, so that every return above still removes the temporary folder.
  guard.disarm();
  result.info = std::move(*info);
  return result;
}

// Imports into the default location and merges the group data only after the archive is in place,
// so a refused bundle changes no groups.
std::expected<ArchiveInfo, std::string> import_archive(const host::AppHandle& app, std::string_view source,
                                                       const std::function<void(std::string_view)>& merge_groups) {
  auto root = default_storage_root(app);
  if (!root) return std::unexpected(root.error());
  // The empty error is only a starting value: the variable must exist before the try block, which
  // either assigns it or returns.
  std::expected<ImportedBundle, std::string> imported = std::unexpected(std::string());
  try {
    imported = app.runtime().run_blocking(
        [root = *root, source = std::string(source)] { return import_archive_bundle(root, source); });
  } catch (const std::exception& failure) {
    return std::unexpected(std::string(failure.what()));
  }
  if (!imported) return std::unexpected(imported.error());
  if (imported->group_bytes && merge_groups) merge_groups(*imported->group_bytes);
  return std::move(imported->info);
}

}  // namespace vlm::archive
