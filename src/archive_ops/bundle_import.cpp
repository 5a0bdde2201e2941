// Unpacking a bundle into a new archive: its names and records checked first, then its files
// written into an import folder held open by descriptor, which is moved into place once whole.

#include "archive_ops/bundle_import.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "archive/backup_dirs.hpp"
#include "archive/device_busy.hpp"
#include "archive/leftover_marks.hpp"
#include "archive/leftovers.hpp"
#include "archive/locations.hpp"
#include "archive/summary_files.hpp"
#include "archive_ops/checksums.hpp"
#include "archive_ops/create_archive.hpp"
#include "backup/open_backup.hpp"
#include "messages/backup_stats.hpp"
#include "platform/folders.hpp"
#include "util/atomic_file.hpp"
#include "util/dir_fd.hpp"
#include "util/file_lock.hpp"
#include "util/regular_file.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/zip_reader.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

namespace {

struct ReadDeleter {
  void operator()(::archive* handle) const { archive_read_free(handle); }
};

// The import folder: made exclusively under an unguessable name inside R/archives and held open,
// so nothing another user plants in a shared location is followed. Removed unless the import
// reached its end.
class ImportFolder {
 public:
  ImportFolder(int archives, const fs::path& archives_path, util::CreatedFolder created)
      : archives_(archives), path_(archives_path / created.name), created_(std::move(created)) {
    // Held while the import runs: a start-up sweep of another process leaves the folder alone.
    auto working = util::lock_descriptor(util::UniqueFd(::fcntl(fd(), F_DUPFD_CLOEXEC, 0)), util::LockWait::wait);
    if (working) working_ = std::move(*working);
  }
  ImportFolder(const ImportFolder&) = delete;
  ImportFolder& operator=(const ImportFolder&) = delete;
  ~ImportFolder() {
    // Published (moved away from the marked name) or removed: its record goes. A folder that could
    // not be removed keeps it, for the sweep.
    if (!armed_ || util::remove_tree_at(archives_, created_.name) == 0) forget_marked_entry(archives_, created_.name);
  }
  int fd() const { return created_.fd.get(); }
  const std::string& name() const { return created_.name; }
  // For display in error texts.
  const fs::path& path() const { return path_; }
  // Reaches the folder through its descriptor, whatever is done to its name.
  fs::path held_path() const { return util::folder_fd_path(fd()); }
  void disarm() { armed_ = false; }
  // A text of a call given the held path, naming the folder as the user knows it.
  std::string shown(std::string text) const { return util::with_folder_named(std::move(text), held_path(), path_); }

 private:
  int archives_;
  fs::path path_;
  util::CreatedFolder created_;
  util::FileLock working_;
  bool armed_ = true;
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::vector<std::string> components_of(std::string_view enclosed) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < enclosed.size()) {
    const std::size_t end = std::min(enclosed.find('/', start), enclosed.size());
    parts.emplace_back(enclosed.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Opens (creating) each folder of `parts` below `top`, never through a link.
std::expected<util::UniqueFd, std::string> folder_below(int top, std::span<const std::string> parts) {
  util::UniqueFd current(::fcntl(top, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return std::unexpected(platform::os_error_text(errno));
  for (const auto& part : parts) {
    auto next = util::ensure_folder_at(current.get(), part);
    if (!next) return std::unexpected(platform::os_error_text(next.error()));
    current = std::move(*next);
  }
  return current;
}

// The top-level metadata files are read whole later: their size is capped as they arrive.
std::optional<std::size_t> metadata_cap(std::string_view enclosed) {
  if (enclosed == "archive.json") return archive_record_max_bytes;
  if (enclosed == "checksums.json") return checksums_max_bytes;
  if (enclosed == bundle_groups_name || enclosed == bundle_old_groups_name) return bundle_groups_max_bytes;
  if (enclosed == plain_summary_file_name || enclosed == sealed_summary_file_name) return summary_file_max_bytes;
  return std::nullopt;
}

std::string oversized_metadata_text(std::string_view name, std::size_t cap) {
  return fmt::format("Bundle's {} is larger than {} MiB. Refusing to import.", name, cap / (1024 * 1024));
}

std::expected<void, std::string> unpack_file(::archive* reader, ::archive_entry* entry, int folder,
                                             const std::string& file_name, const fs::path& shown,
                                             std::optional<std::size_t> cap, std::vector<char>& buffer) {
  // Every entry was looked at first: its size is recorded.
  const bool size_known = archive_entry_size_is_set(entry) != 0;
  const std::int64_t declared = archive_entry_size(entry);
  if (cap && size_known && declared > static_cast<std::int64_t>(*cap)) {
    return std::unexpected(oversized_metadata_text(file_name, *cap));
  }
  // An earlier entry of the same name is replaced; a link planted at the name is never followed.
  util::UniqueFd out(::openat(folder, file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected("writing " + shown.string() + ": " + platform::os_error_text(errno));
  std::int64_t total = 0;
  for (;;) {
    const auto got = archive_read_data(reader, buffer.data(), buffer.size());
    if (got < 0) {
      const char* text = archive_error_string(reader);
      return std::unexpected(text != nullptr ? std::string(text) : std::string("unreadable entry data"));
    }
    if (got == 0) break;
    total += got;
    // The data may not outgrow the size the entry declares.
    if (size_known && total > declared) return std::unexpected(std::string("Bundle entry is larger than it declares."));
    if (cap && total > static_cast<std::int64_t>(*cap))
      return std::unexpected(oversized_metadata_text(file_name, *cap));
    const char* data = buffer.data();
    auto left = static_cast<std::size_t>(got);
    while (left > 0) {
      const auto written = ::write(out.get(), data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(platform::os_error_text(errno));
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  if (out.close() != 0) return std::unexpected(platform::os_error_text(errno));
  return {};
}

}  // namespace

// The ZIP reader ends names at a NUL, so "a\0../x" would reach the checks as "a", and it takes the
// central directory's name while another reader may take the local header's: look at the raw
// names first. True when a name (or a Unicode path field) holds a NUL or a local header names its
// entry differently, in its name or its Unicode path field (or cannot be found). A directory this
// cannot make out is left to the reader.
bool bundle_names_are_unsafe(int fd) {
  const auto directory = util::ZipDirectory::read(fd);
  if (!directory) return false;
  for (const auto& record : directory->records()) {
    if (record.name.find('\0') != std::string::npos) return true;
    const std::string unicode = util::zip_unicode_path_fields(record.extra);
    if (unicode.find('\0') != std::string::npos) return true;
    const auto local = directory->local_header(record);
    if (!local || local->name != record.name) return true;
    if (util::zip_unicode_path_fields(local->extra) != unicode) return true;
  }
  return false;
}

namespace {

// The ZIP reader converts entry names into the thread's character set, and gives none for a name it
// cannot convert: under a C or POSIX locale (vlm-invoke's, or LANG=C) every UTF-8 name would be
// lost. While a bundle is read, the thread's character set is UTF-8, whatever the process locale;
// the rest of the locale is left as it is.
class Utf8NamesScope {
 public:
  Utf8NamesScope() {
    if (std::string_view(::nl_langinfo(CODESET)) == "UTF-8") return;
    const ::locale_t current = ::duplocale(::uselocale(nullptr));
    if (current == nullptr) return;
    utf8_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", current);
    if (utf8_ == nullptr) {
      ::freelocale(current);
      return;
    }
    previous_ = ::uselocale(utf8_);
  }
  Utf8NamesScope(const Utf8NamesScope&) = delete;
  Utf8NamesScope& operator=(const Utf8NamesScope&) = delete;
  ~Utf8NamesScope() {
    if (utf8_ == nullptr) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }

 private:
  ::locale_t utf8_ = nullptr;
  ::locale_t previous_ = nullptr;
};

std::string reader_error(::archive* reader) {
  const char* text = archive_error_string(reader);
  return text != nullptr ? std::string(text) : std::string("unreadable ZIP file");
}

// One entry of the bundle as the reader gives it: its enclosed name, whether it is a folder, and
// the size the central directory records for it.
struct BundleEntry {
  std::string enclosed;
  std::vector<std::string> parts;
  bool folder = false;
  std::uint64_t size = 0;
};

// The entry at the reader's current header, or the refusal of its name, type, depth or size.
std::expected<BundleEntry, std::string> bundle_entry_of(::archive_entry* entry) {
  const char* raw = archive_entry_pathname_utf8(entry);
  if (raw == nullptr) raw = archive_entry_pathname(entry);
  const std::string_view name = raw != nullptr ? std::string_view(raw) : std::string_view();
  auto enclosed = enclosed_bundle_name(name);
  if (!enclosed) return std::unexpected(std::string(unsafe_bundle_path_text));
  BundleEntry result{.enclosed = std::move(*enclosed)};
  result.parts = components_of(result.enclosed);
  if (result.parts.size() > bundle_max_depth) {
    return std::unexpected(
        fmt::format("Bundle nests its entries more than {} levels deep. Refusing to import.", bundle_max_depth));
  }
  const auto type = archive_entry_filetype(entry);
  result.folder = type == AE_IFDIR || (!name.empty() && is_separator(name.back()));
  if (result.folder) return result;
  // The exporter writes regular files only: links, devices and the like are refused.
  if (type != AE_IFREG || result.parts.empty()) return std::unexpected(std::string(unsafe_bundle_path_text));
  if (archive_entry_size_is_set(entry) == 0 || archive_entry_size(entry) < 0) {
    return std::unexpected(
        fmt::format("Bundle's {} records no size. Refusing to import.", util::utf8_lossy(result.enclosed)));
  }
  result.size = static_cast<std::uint64_t>(archive_entry_size(entry));
  return result;
}

// The reader over the open bundle `fd`, from its start, at its first header.
struct BundleReader {
  std::unique_ptr<::archive, ReadDeleter> reader;
  ::archive_entry* entry = nullptr;
  int status = ARCHIVE_FATAL;
};

std::expected<BundleReader, std::string> open_bundle_reader(int fd) {
  BundleReader opened{std::unique_ptr<::archive, ReadDeleter>(archive_read_new())};
  if (!opened.reader) return std::unexpected(std::string("Not a valid bundle: out of memory"));
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected("Not a valid bundle: " + platform::os_error_text(errno));
  archive_read_support_format_zip_seekable(opened.reader.get());  // the central directory, in its order
  if (archive_read_open_fd(opened.reader.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    return std::unexpected("Not a valid bundle: " + reader_error(opened.reader.get()));
  }
  opened.status = archive_read_next_header(opened.reader.get(), &opened.entry);
  if (opened.status < ARCHIVE_WARN) return std::unexpected("Not a valid bundle: " + reader_error(opened.reader.get()));
  return opened;
}

bool is_checksums_entry(const BundleEntry& entry) { return !entry.folder && entry.enclosed == "checksums.json"; }

// The names the bundle may carry: the files its checksums.json lists, the archive's two records,
// the group files, and the folders on the way to a listed file.
struct ListedNames {
  std::set<std::string, std::less<>> files;
  std::set<std::string, std::less<>> folders;

  bool holds(const BundleEntry& entry) const {
    return entry.folder ? entry.enclosed.empty() || folders.contains(entry.enclosed) : files.contains(entry.enclosed);
  }
};

ListedNames listed_names(const Checksums& checksums) {
  ListedNames listed;
  for (const auto& [key, digest] : checksums.files) {
    listed.files.insert(key);
    for (auto slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      listed.folders.insert(key.substr(0, slash));
    }
  }
  // Besides the listed files, what the application itself keeps in an archive folder: the
  // summaries saved after the archive was made are not in its checksums.
  for (const std::string_view name :
       {std::string_view("archive.json"), std::string_view("checksums.json"), bundle_groups_name,
        bundle_old_groups_name, plain_summary_file_name, sealed_summary_file_name}) {
    listed.files.emplace(name);
  }
  return listed;
}

std::string import_space_text(std::uint64_t needed_bytes, std::uint64_t free_bytes) {
  return fmt::format(
      "Not enough free space to import: this bundle unpacks to about {} (plus headroom) but only {} "
      "is free. Free up space or delete old archives, then try again.",
      util::space_text(needed_bytes), util::space_text(free_bytes));
}

// The first pass over the central directory: every entry's name, type and recorded size (a
// top-level record's against its cap) looked at, and only checksums.json unpacked.
std::expected<std::vector<BundleEntry>, std::string> look_at_entries(BundleReader& looked, const ImportFolder& folder,
                                                                     std::vector<char>& buffer) {
  std::vector<BundleEntry> entries;
  bool has_checksums = false;
  for (; looked.status != ARCHIVE_EOF; looked.status = archive_read_next_header(looked.reader.get(), &looked.entry)) {
    if (looked.status < ARCHIVE_WARN) return std::unexpected(reader_error(looked.reader.get()));
    auto entry = bundle_entry_of(looked.entry);
    if (!entry) return std::unexpected(entry.error());
    if (!entry->folder && entry->parts.size() == 1) {
      if (const auto cap = metadata_cap(entry->enclosed); cap && entry->size > *cap) {
        return std::unexpected(oversized_metadata_text(entry->enclosed, *cap));
      }
    }
    if (is_checksums_entry(*entry)) {
      has_checksums = true;
      if (auto unpacked = unpack_file(looked.reader.get(), looked.entry, folder.fd(), entry->enclosed,
                                      folder.path() / entry->enclosed, checksums_max_bytes, buffer);
          !unpacked) {
        return std::unexpected(unpacked.error());
      }
    }
    entries.push_back(std::move(*entry));
  }
  if (!has_checksums)
    return std::unexpected(std::string("Bundle is missing checksums.json. Not a Velmarinth archive."));
  return entries;
}

// The names the unpacked checksums.json lets the bundle carry.
std::expected<ListedNames, std::string> read_listed_names(const ImportFolder& folder) {
  auto text = util::read_file(folder.held_path() / "checksums.json",
                              {.final_link = util::FinalLink::refuse, .max_size = checksums_max_bytes});
  if (!text) return std::unexpected("Bundle's checksums.json couldn't be read: " + text.error());
  auto checksums = parse_checksums(*text);
  if (!checksums) return std::unexpected("Bundle's checksums.json is invalid: " + checksums.error());
  // A phone's checksums run to tens of megabytes: the text goes before the names are copied.
  text->clear();
  text->shrink_to_fit();
  return listed_names(*checksums);
}

// The recorded sizes of every entry still to be written, each of which must be listed.
std::expected<std::uint64_t, std::string> bytes_to_unpack(const std::vector<BundleEntry>& entries,
                                                          const ListedNames& listed) {
  std::uint64_t needed = 0;
  for (const auto& entry : entries) {
    if (!listed.holds(entry)) {
      return std::unexpected(fmt::format("Bundle holds {}, which its checksums.json does not list. Refusing to import.",
                                         util::utf8_lossy(entry.enclosed)));
    }
    if (!is_checksums_entry(entry)) needed = util::saturating_add(needed, entry.size);
  }
  return needed;
}

std::expected<void, std::string> check_import_space(int archives, std::uint64_t needed) {
  const auto free = platform::volume_free_bytes(util::folder_fd_path(archives));
  if (!free) return std::unexpected(std::string("Couldn't check free disk space."));
  if (*free < util::saturating_add(needed, archive_headroom_bytes))
    return std::unexpected(import_space_text(needed, *free));
  return {};
}

// The last pass, over the bundle read again from its start: each entry must still be the one
// looked at; its folders are made and its files unpacked (checksums.json is there already).
std::expected<void, std::string> unpack_entries(int bundle, const std::vector<BundleEntry>& entries,
                                                const ImportFolder& folder, std::vector<char>& buffer) {
  auto reading = open_bundle_reader(bundle);
  if (!reading) return std::unexpected(reading.error());
  std::size_t index = 0;
  for (; reading->status != ARCHIVE_EOF;
       reading->status = archive_read_next_header(reading->reader.get(), &reading->entry)) {
    if (reading->status < ARCHIVE_WARN) return std::unexpected(reader_error(reading->reader.get()));
    auto entry = bundle_entry_of(reading->entry);
    if (!entry) return std::unexpected(entry.error());
    // The same file read again: its entries must still be those looked at.
    if (index >= entries.size() || entries[index].enclosed != entry->enclosed ||
        entries[index].folder != entry->folder || entries[index].size < entry->size) {
      return std::unexpected(std::string("The bundle changed while it was imported. Refusing to import."));
    }
    ++index;
    if (is_checksums_entry(*entry)) continue;
    if (entry->folder) {
      auto made = folder_below(folder.fd(), entry->parts);
      if (!made) return std::unexpected(made.error());
      continue;
    }
    auto parent = folder_below(folder.fd(), std::span(entry->parts).first(entry->parts.size() - 1));
    if (!parent) return std::unexpected(parent.error());
    const std::optional<std::size_t> cap = entry->parts.size() == 1 ? metadata_cap(entry->enclosed) : std::nullopt;
    if (auto unpacked = unpack_file(reading->reader.get(), reading->entry, parent->get(), entry->parts.back(),
                                    folder.path() / entry->enclosed, cap, buffer);
        !unpacked) {
      return std::unexpected(unpacked.error());
    }
  }
  return {};
}

// Unpacks the bundle into a new import folder inside `archives`, in three passes over its central
// directory. The first looks at every entry's name, type and recorded size and unpacks only
// checksums.json; then every entry must be one that the checksums list (or the records and group
// files beside them), and the volume must hold their recorded sizes together before anything else
// is written; the last pass unpacks them, none past its recorded size.
std::expected<std::unique_ptr<ImportFolder>, std::string> unpack_bundle(std::string_view source, int archives,
                                                                        const fs::path& archives_path) {
  // Outlives the reader, which keeps its character set from the first name it converts.
  const Utf8NamesScope utf8_names;
  // The file the user chose, looked at before it is opened: a pipe or a device is never opened.
  auto opened = util::open_regular_path(std::string(source), {.follow_final = true});
  if (!opened) {
    const fs::path shown{std::string(source)};
    return std::unexpected("Couldn't open the bundle: " + util::open_failure_text(opened.error(), shown));
  }
  const util::UniqueFd in = std::move(*opened);
  auto looked = open_bundle_reader(in.get());
  if (!looked) return std::unexpected(looked.error());

  auto created = create_marked_folder_at(archives, std::string(import_prefix));
  if (!created) return std::unexpected("Couldn't create import dir: " + created.error());
  auto folder = std::make_unique<ImportFolder>(archives, archives_path, std::move(*created));

  if (bundle_names_are_unsafe(in.get())) return std::unexpected(std::string(unsafe_bundle_path_text));
  std::vector<char> buffer(bundle_chunk_bytes);
  auto entries = look_at_entries(*looked, *folder, buffer);
  looked->reader.reset();
  if (!entries) return std::unexpected(entries.error());
  auto listed = read_listed_names(*folder);
  if (!listed) return std::unexpected(listed.error());
  auto needed = bytes_to_unpack(*entries, *listed);
  if (!needed) return std::unexpected(needed.error());
  if (auto fits = check_import_space(archives, *needed); !fits) return std::unexpected(fits.error());
  if (auto unpacked = unpack_entries(in.get(), *entries, *folder, buffer); !unpacked) {
    return std::unexpected(unpacked.error());
  }
  return folder;
}

std::optional<std::string> group_bytes_of(const ImportFolder& folder) {
  const util::ReadOptions options{.final_link = util::FinalLink::refuse, .max_size = bundle_groups_max_bytes};
  std::optional<std::string> bytes;
  if (auto read = util::read_file(folder.held_path() / bundle_groups_name, options)) {
    bytes = std::move(*read);
  } else if (auto old = util::read_file(folder.held_path() / bundle_old_groups_name, options)) {
    bytes = std::move(*old);
  }
  ::unlinkat(folder.fd(), std::string(bundle_groups_name).c_str(), 0);
  ::unlinkat(folder.fd(), std::string(bundle_old_groups_name).c_str(), 0);
  return bytes;
}

// R/archives, made where it is missing and opened without following a link.
std::expected<util::UniqueFd, std::string> open_archives_folder(const fs::path& root, const fs::path& archives_path) {
  if (const std::error_code error = util::create_private_folders(root)) {
    return std::unexpected(platform::os_error_text(error));
  }
  util::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return std::unexpected(platform::os_error_text(errno));
  return util::ensure_storage_folder_at(root_fd.get(), "archives", archives_path);
}

// The unpacked archive.json and the archive id it names, which must agree with its device and time.
struct BundleRecord {
  ArchiveInfo info;
  BackupId id;  // its timestamp is present
};

std::expected<BundleRecord, std::string> read_bundle_record(const ImportFolder& folder) {
  auto text = util::read_file(folder.held_path() / "archive.json",
                              {.final_link = util::FinalLink::refuse, .max_size = archive_record_max_bytes});
  if (!text || !util::is_valid_utf8(*text)) {
    return std::unexpected(std::string("Bundle is missing archive.json. Not a Velmarinth archive."));
  }
  auto info = parse_archive_info(*text);
  if (!info) return std::unexpected("Bundle's archive.json is invalid: " + info.error());
  auto parsed = parse_backup_id(info->id);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->timestamp) return std::unexpected(std::string("Bundle's archive id isn't an archive id."));
  if (parsed->udid != info->udid || *parsed->timestamp != info->timestamp) {
    return std::unexpected(std::string("Bundle metadata is inconsistent. Refusing to import."));
  }
  return BundleRecord{std::move(*info), std::move(*parsed)};
}

// Opens the unpacked folder as a backup and puts its message counts in the record; a locked one
// keeps the counts it came with, when its record says it is encrypted.
std::expected<void, std::string> count_bundle_messages(const ImportFolder& folder, ArchiveInfo& info) {
  auto opened = backup::open_backup_dir_detailed(folder.held_path(), std::nullopt);
  if (!opened) {
    if (opened.error().kind != backup::OpenBackupError::Kind::locked) {
      return std::unexpected(folder.shown(std::move(opened.error().text)));
    }
    if (!info.encrypted) {
      return std::unexpected(
          std::string("Bundle looks encrypted but its metadata says otherwise. Refusing to import."));
    }
    return {};
  }
  auto counts = messages::count_archive_messages(*opened);
  if (!counts) {
    return std::unexpected(counts.error().opening ? folder.shown(counts.error().text)
                                                  : "Bundle's sms.db couldn't be read: " + counts.error().text);
  }
  set_message_counts(info, *counts);
  return {};
}

// Makes the import folder the archive <archives>/<udid>/<timestamp>: flushed to the disk first,
// never over an archive already there.
std::expected<void, std::string> move_into_place(ImportFolder& folder, int archives, const fs::path& archives_path,
                                                 const std::string& udid, const std::string& timestamp,
                                                 const std::function<void()>& before_publish) {
  auto device_archives = util::ensure_storage_folder_at(archives, udid, archives_path / udid);
  if (!device_archives) return std::unexpected(device_archives.error());
  const auto exists_text = std::string(
      "You already have this archive (same device and timestamp). Delete the existing one first if you want to "
      "replace it.");
  struct stat existing {};
  if (::fstatat(device_archives->get(), timestamp.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::unexpected(exists_text);
  }
  // Every unpacked file on the disk before the rename makes it an archive.
  if (const int code = util::sync_folder_tree(folder.fd()); code != 0) {
    return std::unexpected("Couldn't move the imported archive into place: " + platform::os_error_text(code));
  }
  if (const int code = util::sync_folder(archives); code != 0) {
    return std::unexpected("Couldn't move the imported archive into place: " + platform::os_error_text(code));
  }
  // The bundle's groups go in before the archive appears: a process killed in between leaves an
  // import folder nothing lists (and a merge that the next import repeats harmlessly), never an
  // archive without its groups that a second import would refuse.
  if (before_publish) before_publish();
  // Both ends by descriptor; an archive that appears at the name meanwhile is never replaced, and
  // only the folder held open is moved: another user who can write archives/ could move it away
  // and put a link at its name.
  auto moved = util::rename_held_folder(folder.fd(), archives, folder.name(), device_archives->get(), timestamp);
  if (!moved) {
    if (moved.error().kind == util::HeldRenameFailure::exists) return std::unexpected(exists_text);
    if (moved.error().kind == util::HeldRenameFailure::swapped) {
      // Whatever is at the import folder's name now is not ours; the files wherever it went are.
      util::empty_held_folder(folder.fd());
      folder.disarm();
      return std::unexpected("Couldn't move the imported archive into place: Refusing " + folder.path().string() +
                             ": it was moved or replaced by someone else during the import");
    }
    return std::unexpected("Couldn't move the imported archive into place: " +
                           platform::os_error_text(moved.error().code));
  }
  folder.disarm();
  // The rename itself on the disk; the archive is in place whatever this answers.
  (void)util::sync_folder(device_archives->get());
  (void)util::sync_folder(archives);
  return {};
}

}  // namespace

std::optional<std::string> enclosed_bundle_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (is_separator(name.front())) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // C:x, C:/x, C:\x
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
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

std::expected<ImportedBundle, std::string> import_archive_bundle(
    const fs::path& root, std::string_view source, const std::function<void(std::string_view)>& merge_groups) {
  const fs::path archives_path = root / "archives";
  auto archives = open_archives_folder(root, archives_path);
  if (!archives) return std::unexpected(archives.error());

  auto unpacked = unpack_bundle(source, archives->get(), archives_path);
  if (!unpacked) return std::unexpected(unpacked.error());
  ImportFolder& folder = **unpacked;
  ImportedBundle result;
  result.group_bytes = group_bytes_of(folder);
  auto record = read_bundle_record(folder);
  if (!record) return std::unexpected(record.error());
  // No build, deletion or backup run of this device may overlap the checks and the move.
  auto claim = claim_device(record->id.udid, root);
  if (!claim) return std::unexpected(claim.error());
  if (auto counted = count_bundle_messages(folder, record->info); !counted) return std::unexpected(counted.error());
  const auto merge = [&] {
    if (result.group_bytes && merge_groups) merge_groups(*result.group_bytes);
  };
  if (auto moved =
          move_into_place(folder, archives->get(), archives_path, record->id.udid, *record->id.timestamp, merge);
      !moved) {
    return std::unexpected(moved.error());
  }
  result.info = std::move(record->info);
  return result;
}

void to_json(Json& out, const ImportedArchive& imported) {
  to_json(out, imported.info);
  out["also_in"] = imported.also_in;
}

std::expected<ImportedArchive, std::string> import_archive(const host::AppHandle& app, std::string_view source,
                                                           const std::function<void(std::string_view)>& merge_groups) {
  auto root = default_storage_root(app);
  if (!root) return std::unexpected(root.error());
  std::expected<ImportedBundle, std::string> imported = std::unexpected(std::string());
  try {
    imported = app.runtime().run_blocking([root = *root, source = std::string(source), &merge_groups] {
      return import_archive_bundle(root, source, merge_groups);
    });
  } catch (const std::exception& failure) {
    return std::unexpected(std::string(failure.what()));
  }
  // What imports of ended processes left (half a bundle each, which nothing lists) goes afterwards.
  sweep_location_later(app, *root);
  if (!imported) return std::unexpected(imported.error());
  ImportedArchive result{std::move(imported->info), {}};
  const std::string location = path_text(*root);
  result.info.location = location;
  result.info.connected = true;
  result.info.copy_id = archive_copy_id(result.info.id, location);
  // The same archive kept elsewhere (the drive it came from, say) stays; the page says where.
  for (const auto& other : connected_locations(location_roots(app))) {
    if (other == *root) continue;
    std::error_code ignored;
    if (fs::is_directory(other / "archives" / result.info.udid / result.info.timestamp, ignored)) {
      result.also_in.push_back(path_text(other));
    }
  }
  return result;
}

}  // namespace vlm::archive
