#include "archive_ops/create_archive.hpp"
#include "util/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <vector>

#include <fmt/core.h>

#include "archive/backup_dirs.hpp"
#include "archive/device_busy.hpp"
#include "archive/leftover_marks.hpp"
#include "archive/leftovers.hpp"
#include "archive/locations.hpp"
#include "archive_ops/known_backups.hpp"
#include "archive_ops/unfinished_runs.hpp"
#include "backup/open_backup.hpp"
#include "backup/work_dir.hpp"
#include "messages/backup_stats.hpp"
#include "platform/contained_files.hpp"
#include "platform/folders.hpp"
#include "util/atomic_file.hpp"
#include "util/dir_fd.hpp"
#include "util/fd_io.hpp"
#include "util/regular_file.hpp"
#include "util/saturating.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

namespace {

// velmarinth-manifest-<pid>-<timestamp>-<n>.db, in the private temporary folder.
constexpr std::string_view temporary_manifest_prefix = "velmarinth-manifest-";

constexpr std::size_t copy_chunk_bytes = 1024 * 1024;

std::string os_error(int code) { return platform::os_error_text(code); }

// The refusal when the folder built in is no longer at its name.
std::string moved_away_text(const fs::path& build) {
  return fmt::format("Refusing {}: it was moved or replaced by someone else while the archive was built",
                     build.string());
}
std::string os_error(const std::error_code& code) { return platform::os_error_text(code); }

// A new file in the build folder. Not flushed to the disk one by one: the folder only becomes an
// archive by the rename, and an fsync here would wait for every copied byte before it.
std::expected<void, std::string> write_build_file(const fs::path& path, std::string_view bytes) {
  util::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(os_error(errno));
  if (const int error = util::write_all(out.get(), bytes); error != 0) {
    return std::unexpected(os_error(error));
  }
  if (::close(out.release()) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Removes the temporary manifest and its journal on every way out of the build: for an encrypted
// backup it is the decrypted file list with every file's key.
class TemporaryManifest {
 public:
  explicit TemporaryManifest(fs::path path) : path_(std::move(path)) { remove(); }
  TemporaryManifest(const TemporaryManifest&) = delete;
  TemporaryManifest& operator=(const TemporaryManifest&) = delete;
  ~TemporaryManifest() { remove(); }
  const fs::path& path() const { return path_; }
  void remove() const {
    std::error_code ignored;
    fs::remove(path_, ignored);
    fs::path journal = path_;
    journal += "-journal";
    fs::remove(journal, ignored);
  }

 private:
  fs::path path_;
};

std::atomic<std::uint64_t>& manifest_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// The shard of a fileID: its first two bytes when they end on a character boundary, else the whole.
std::string shard_of(std::string_view file_id) {
  if (file_id.size() < 3) return std::string(file_id);
  if ((static_cast<unsigned char>(file_id[2]) & 0xC0) == 0x80) return std::string(file_id);
  return std::string(file_id.substr(0, 2));
}

fs::path source_manifest_db(const backup::OpenBackup& opened) {
  if (opened.decryption) return opened.decryption->work_dir / "Manifest.db";
  return opened.dir / "Manifest.db";
}

std::expected<util::SqliteConnection, std::string> open_source_manifest(const backup::OpenBackup& opened) {
  auto connection = backup::open_manifest_db(source_manifest_db(opened), util::SqliteOpenMode::immutable);
  if (!connection)
    return std::unexpected("Unable to open source " +
                           connection.error().substr(std::string_view("Unable to open ").size()));
  return connection;
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// The bytes of the stored files an archive would copy; a file that cannot be examined adds nothing.
std::expected<std::uint64_t, std::string> archive_size(const backup::OpenBackup& opened,
                                                       const util::SqliteConnection& manifest, StoredFiles& stored) {
  auto statement =
      manifest.prepare("SELECT fileID FROM Files WHERE flags = 1 AND (" + std::string(archive_selection_filter) + ")");
  if (!statement) return std::unexpected(statement.error());
  std::uint64_t total = 0;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // Only a fileID that names a stored file is measured, so no row can point outside the backup.
    const auto file_id = statement->column_text(0);
    if (!backup::backup_file_path(opened, file_id)) continue;
    if (const auto size = stored.size_of(file_id)) total = util::saturating_add(total, *size);
  }
  return total;
}

// The device's archives folder <base>/archives/<udid>, created as needed and opened without
// following a link at either of its last two levels: the build writes inside it, and another
// user who can write a shared location could plant a link there.
std::expected<util::UniqueFd, std::string> open_device_folder(const fs::path& destination) {
  const fs::path device = destination.lexically_normal();
  const fs::path archives = device.has_filename() ? device.parent_path() : device.parent_path().parent_path();
  const fs::path base = archives.has_parent_path() ? archives.parent_path() : fs::path(".");
  if (const std::error_code error = util::create_private_folders(base)) {
    return std::unexpected("Couldn't create archive dir: " + os_error(error));
  }
  util::UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base_fd.get() < 0) return std::unexpected("Couldn't create archive dir: " + os_error(errno));
  auto archives_fd = util::ensure_storage_folder_at(base_fd.get(), archives.filename().string(), archives);
  if (!archives_fd) return std::unexpected("Couldn't create archive dir: " + archives_fd.error());
  auto device_fd = util::ensure_storage_folder_at(archives_fd->get(), destination.filename().string(), destination);
  if (!device_fd) return std::unexpected("Couldn't create archive dir: " + device_fd.error());
  return std::move(*device_fd);
}

// Flushes every file of the build, the build folder and the device's folder to the disk, so the
// rename that follows can never publish an archive whose files a power cut would leave empty.
std::expected<void, std::string> sync_build(int build, int device) {
  if (const int code = util::sync_folder_tree(build); code != 0) return std::unexpected(os_error(code));
  if (const int code = util::sync_folder(device); code != 0) return std::unexpected(os_error(code));
  return {};
}

struct BuildInput {
  const backup::OpenBackup& opened;
  const fs::path& source;
  StoredFiles& stored;
  int build_fd;
  const fs::path& build;
  std::string_view udid;
  std::string_view timestamp;
  const std::optional<backup::ClassKeys>& keys;
};

// Copies Manifest.plist, which must be there, and Status.plist and Info.plist when they are files,
// keeping each one's digest.
std::expected<void, std::string> copy_backup_plists(ArchiveWriter& writer, const fs::path& source,
                                                    std::map<std::string, std::string>& metadata_digests) {
  for (const char* name : {"Manifest.plist", "Status.plist", "Info.plist"}) {
    const bool required = std::string_view(name) == "Manifest.plist";
    auto opened = platform::open_contained_file(source, source / name);
    if (!opened && !required && opened.error().kind == platform::ContainedFailure::missing) continue;
    if (!opened) return std::unexpected(fmt::format("Couldn't copy {}: {}", name, opened.error().text));
    auto copied = writer.copy(opened->get(), 0, source / name, "", name);
    if (!copied) return std::unexpected(fmt::format("Couldn't copy {}: {}", name, copied.error()));
    metadata_digests[name] = std::move(copied->sha256);
  }
  return {};
}

// The archive's manifest, empty, at `path`.
std::expected<util::SqliteConnection, std::string> create_archive_manifest(const fs::path& path) {
  auto trimmed = util::SqliteConnection::open(path, util::SqliteOpenMode::read_write_create);
  if (!trimmed) return std::unexpected("Unable to create archive Manifest.db: " + trimmed.error());
  // A scratch file, deleted on any failure: no journal, no flush, and a cache that holds the whole
  // index of a large backup, so its three trees are never spilled to disk while the rows go in.
  if (auto tuned = trimmed->exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -65536;");
      !tuned) {
    return std::unexpected("Unable to create archive Manifest.db: " + tuned.error());
  }
  if (auto schema = trimmed->exec(archive_manifest_schema); !schema) {
    return std::unexpected("creating archive manifest schema: " + schema.error());
  }
  return trimmed;
}

// Inserts the source manifest's current row into the archive manifest, and gives its flags. The
// row's values go from the query's row into the insert's parameters uncopied: the row stays valid
// until the query steps again.
std::expected<std::int64_t, std::string> insert_manifest_row(const util::SqliteStatement& from,
                                                             util::SqliteStatement& to) {
  using util::SqliteType;
  const SqliteType blob_type = from.column_type(4);
  if (from.column_type(0) != SqliteType::text || from.column_type(1) != SqliteType::text ||
      from.column_type(2) != SqliteType::text || from.column_type(3) != SqliteType::integer ||
      (blob_type != SqliteType::null && blob_type != SqliteType::blob)) {
    return std::unexpected(std::string("reading source manifest row: a column holds a value of another type"));
  }
  const std::int64_t flags = from.column_int64(3);
  to.reset();
  auto bound = to.bind_text_static(1, from.column_text_view(0));
  if (bound) bound = to.bind_text_static(2, from.column_text_view(1));
  if (bound) bound = to.bind_text_static(3, from.column_text_view(2));
  if (bound) bound = to.bind_int64(4, flags);
  if (bound) {
    // SQLite gives a zero-length blob as no bytes at all, and no bytes bind as NULL.
    const std::string_view file = blob_type == SqliteType::blob ? from.column_blob_view(4) : std::string_view();
    bound = file.empty()
                ? to.bind_null(5)
                : to.bind_blob_static(5, std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  }
  if (!bound) return std::unexpected("inserting archive manifest row: " + bound.error());
  if (auto stepped = to.step(); !stepped) return std::unexpected("inserting archive manifest row: " + stepped.error());
  return flags;
}

// Copies the stored file that a file row names, when the backup holds it, into its shard of the
// build, and counts it.
std::expected<void, std::string> copy_stored_file(const BuildInput& in, ArchiveWriter& writer, std::string_view file_id,
                                                  Checksums& checksums, ArchiveInfo& info) {
  // Only a fileID that names a stored file is looked for, so no row can point outside the backup.
  const auto path = backup::backup_file_path(in.opened, file_id);
  if (!path) return {};
  // A link planted in the backup is refused, never followed; so is a second link to a file.
  auto opened = in.stored.open_file(file_id, *path);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return {};  // listed but not stored: the row stays, nothing is copied
  const std::string shard = shard_of(file_id);
  const std::string name(file_id);
  auto copied =
      writer.copy((*opened)->fd.get(), static_cast<std::uint64_t>((*opened)->info.st_size), *path, shard, name);
  if (!copied) return std::unexpected(copied.error());
  checksums.files.emplace_hint(checksums.files.end(), shard + "/" + name, std::move(copied->sha256));
  info.file_count += 1;
  info.total_bytes = util::saturating_add(info.total_bytes, copied->bytes);
  return {};
}

// Writes the archive's manifest at `path` with the source manifest's rows that an archive keeps,
// and copies the stored file of each file row into the build as it goes.
std::expected<void, std::string> build_archive_manifest(const BuildInput& in, const util::SqliteConnection& source,
                                                        ArchiveWriter& writer, const fs::path& path,
                                                        Checksums& checksums, ArchiveInfo& info) {
  auto trimmed = create_archive_manifest(path);
  if (!trimmed) return std::unexpected(trimmed.error());
  auto select = source.prepare("SELECT fileID, domain, relativePath, flags, file FROM Files WHERE " +
                               std::string(archive_selection_filter));
  if (!select) return std::unexpected("preparing source manifest query: " + select.error());
  auto insert =
      trimmed->prepare("INSERT INTO Files (fileID, domain, relativePath, flags, file) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return std::unexpected("preparing archive manifest insert: " + insert.error());
  for (bool first = true;; first = false) {
    auto row = select->step();
    if (!row)
      return std::unexpected((first ? "querying source manifest: " : "reading source manifest row: ") + row.error());
    if (!*row) break;
    auto flags = insert_manifest_row(*select, *insert);
    if (!flags) return std::unexpected(flags.error());
    if (*flags != 1) continue;
    if (auto copied = copy_stored_file(in, writer, select->column_text_view(0), checksums, info); !copied) {
      return copied;
    }
  }
  if (auto committed = trimmed->exec("COMMIT;"); !committed) {
    return std::unexpected("committing archive manifest: " + committed.error());
  }
  return {};
}

// Puts the built manifest into the archive, encrypted when the backup is, and gives its digest.
std::expected<std::string, std::string> place_archive_manifest(const BuildInput& in, ArchiveWriter& writer,
                                                               const fs::path& built) {
  if (in.opened.is_encrypted()) {
    auto plain = util::read_file(built);
    if (!plain) return std::unexpected("Couldn't read the built manifest: " + plain.error());
    auto encrypted = backup::encrypt_manifest_db(
        in.opened, std::span(reinterpret_cast<const std::uint8_t*>(plain->data()), plain->size()));
    if (!encrypted) return std::unexpected(encrypted.error());
    const std::string_view bytes(reinterpret_cast<const char*>(encrypted->data()), encrypted->size());
    auto written = write_build_file(in.build / "Manifest.db", bytes);
    if (!written) return std::unexpected("Couldn't write the encrypted archive manifest: " + written.error());
    return util::sha256_hex(bytes);
  }
  util::UniqueFd opened(::open(built.c_str(), O_RDONLY | O_CLOEXEC));
  if (opened.get() < 0) return std::unexpected("Couldn't copy the archive manifest into place: " + os_error(errno));
  auto copied = writer.copy(opened.get(), 0, built, "", "Manifest.db");
  if (!copied) return std::unexpected("Couldn't copy the archive manifest into place: " + copied.error());
  return std::move(copied->sha256);
}

// Reads the built archive back as a reader would, and takes its message counts.
std::expected<void, std::string> count_archived_messages(const BuildInput& in, ArchiveInfo& info) {
  auto archived = backup::open_backup_dir(in.build, in.keys);
  if (!archived) return std::unexpected(archived.error());
  const auto forget_work_dir = [&] {
    if (!archived->decryption) return;
    std::error_code ignored;
    fs::remove_all(archived->decryption->work_dir, ignored);
  };
  auto counts = messages::count_archive_messages(*archived);
  // The work folder is named after the build folder, which is about to be renamed.
  forget_work_dir();
  if (!counts) {
    return std::unexpected(counts.error().opening
                               ? counts.error().text
                               : "Archive verification failed reading sms.db: " + counts.error().text);
  }
  set_message_counts(info, *counts);
  return {};
}

// Writes checksums.json, with the metadata files' digests beside the copied files', and archive.json.
std::expected<void, std::string> write_archive_records(const BuildInput& in, Checksums& checksums,
                                                       std::map<std::string, std::string>& metadata_digests,
                                                       ArchiveInfo& info) {
  for (auto& [name, digest] : metadata_digests) checksums.files[name] = std::move(digest);
  if (auto written = write_build_file(in.build / "checksums.json", encode_checksums(checksums)); !written) {
    return std::unexpected("Couldn't write checksums.json: " + written.error());
  }

  info.id = std::string(in.udid) + "@" + std::string(in.timestamp);
  info.udid = std::string(in.udid);
  info.timestamp = std::string(in.timestamp);
  info.created_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  info.encrypted = in.opened.is_encrypted();
  if (auto written = write_build_file(in.build / "archive.json", to_pretty_json(info)); !written) {
    return std::unexpected("Couldn't write archive.json: " + written.error());
  }
  return {};
}

std::expected<ArchiveInfo, std::string> build_archive_contents(const BuildInput& in) {
  ArchiveWriter writer(in.build_fd, in.build);
  // The four metadata files' digests, taken as they are written.
  std::map<std::string, std::string> metadata_digests;
  if (auto copied = copy_backup_plists(writer, in.source, metadata_digests); !copied) {
    return std::unexpected(copied.error());
  }
  auto source_manifest = open_source_manifest(in.opened);
  if (!source_manifest) return std::unexpected(source_manifest.error());

  auto private_dir = platform::private_temp_dir();
  if (!private_dir) return std::unexpected("Unable to create archive Manifest.db: " + private_dir.error());
  const TemporaryManifest temporary(*private_dir / fmt::format("{}{}-{}-{}.db", temporary_manifest_prefix, ::getpid(),
                                                               in.timestamp, manifest_counter().fetch_add(1)));
  Checksums checksums;
  ArchiveInfo info;
  if (auto built = build_archive_manifest(in, *source_manifest, writer, temporary.path(), checksums, info); !built) {
    return std::unexpected(built.error());
  }
  auto manifest_digest = place_archive_manifest(in, writer, temporary.path());
  if (!manifest_digest) return std::unexpected(manifest_digest.error());
  metadata_digests["Manifest.db"] = std::move(*manifest_digest);
  temporary.remove();

  if (auto counted = count_archived_messages(in, info); !counted) return std::unexpected(counted.error());
  if (auto written = write_archive_records(in, checksums, metadata_digests, info); !written) {
    return std::unexpected(written.error());
  }
  return info;
}

}  // namespace

void purge_leftover_build_manifests() { platform::purge_leftovers_of_ended_processes(temporary_manifest_prefix); }

std::expected<CopiedFile, std::string> copy_file_with_sha256(const fs::path& source, const fs::path& destination) {
  // Looked at before it is opened: a pipe or a device is never opened.
  auto in = util::open_regular_path(source, {.follow_final = true});
  if (!in) {
    return std::unexpected(
        fmt::format("Couldn't open {}: {}", source.string(), util::open_failure_text(in.error(), source)));
  }
  return copy_open_file_with_sha256(in->get(), source, destination);
}

void set_message_counts(ArchiveInfo& info, const messages::ArchiveMessageCounts& counts) {
  info.message_count = counts.message_count;
  info.conversation_count = counts.conversation_count;
  info.visible_message_count = counts.visible_message_count;
}

std::string archive_timestamp_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d_%H%M%S", &local);
  return std::string(text, length);
}

std::string not_enough_space_text(std::uint64_t needed_bytes, std::uint64_t free_bytes) {
  return fmt::format(
      "Not enough free space to archive: this snapshot needs about {} (plus headroom) but only {} is "
      "free. Plug in an external USB drive and choose it under Locations, free up space, or delete old archives, "
      "then try again.",
      util::space_text(needed_bytes), util::space_text(free_bytes));
}

std::expected<ArchiveInfo, std::string> create_archive(const fs::path& source, const fs::path& destination,
                                                       std::string_view udid, std::optional<backup::ClassKeys> keys,
                                                       const ArchiveBuildHooks& hooks) {
  // A live backup folder that is a link holds files from outside the location, which another user
  // who can write it may have pointed anywhere.
  if (struct stat info{}; ::lstat(source.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    return std::unexpected(util::link_refusal_text(source));
  }
  auto opened = backup::open_backup_dir(source, keys);
  if (!opened) return std::unexpected(opened.error());
  auto stored = StoredFiles::open(source, opened->is_legacy());
  if (!stored) return std::unexpected(fmt::format("Couldn't read {}: {}", source.string(), stored.error()));
  std::uint64_t needed = 0;
  {
    auto manifest = open_source_manifest(*opened);
    if (!manifest) return std::unexpected(manifest.error());
    auto size = archive_size(*opened, *manifest, *stored);
    if (!size) return std::unexpected(size.error());
    needed = *size;
  }

  for (fs::path probe = destination; !probe.empty(); probe = probe.parent_path()) {
    std::error_code ignored;
    if (fs::is_directory(probe, ignored)) {
      const auto free = hooks.free_bytes ? hooks.free_bytes(probe) : platform::volume_free_bytes(probe);
      if (!free) return std::unexpected(std::string("Couldn't check free disk space."));
      if (*free < util::saturating_add(needed, archive_headroom_bytes)) {
        return std::unexpected(not_enough_space_text(needed, *free));
      }
      break;
    }
    if (probe == probe.parent_path()) break;
  }

  const std::string timestamp = hooks.timestamp ? hooks.timestamp() : archive_timestamp_now();
  const fs::path final_dir = destination / timestamp;
  if (exists_no_follow(final_dir)) {
    return std::unexpected(std::string("An archive was just created. Wait a moment and try again."));
  }
  auto device = open_device_folder(destination);
  if (!device) return std::unexpected(device.error());
  // The build folder is new, ours and unguessable, and held open: every file of the build goes
  // through its descriptor.
  auto created = create_marked_folder_at(device->get(), std::string(build_prefix) + timestamp + "-");
  if (!created) return std::unexpected("Couldn't create archive dir: " + created.error());
  const fs::path build = destination / created->name;
  const fs::path held = util::folder_fd_path(created->fd.get());
  // Held while the build runs: a start-up sweep of another process leaves the folder alone.
  const auto working =
      util::lock_descriptor(util::UniqueFd(::fcntl(created->fd.get(), F_DUPFD_CLOEXEC, 0)), util::LockWait::wait);
  const auto discard_build = [&] {
    if (util::remove_tree_at(device->get(), created->name) == 0) forget_marked_entry(device->get(), created->name);
  };

  auto info =
      build_archive_contents(BuildInput{*opened, source, *stored, created->fd.get(), held, udid, timestamp, keys});
  if (!info) {
    discard_build();
    return std::unexpected(util::with_folder_named(info.error(), held, build));
  }
  if (auto synced = sync_build(created->fd.get(), device->get()); !synced) {
    discard_build();
    return std::unexpected("Couldn't finalize the archive: " + synced.error());
  }
  if (hooks.rename) {
    if (const std::error_code renamed = hooks.rename(build, final_dir)) {
      discard_build();
      return std::unexpected("Couldn't finalize the archive: " + os_error(renamed));
    }
    return info;
  }
  // Another user who can write the device's folder could move the build folder away and put a
  // link at its name: only the folder held open is moved into place.
  auto renamed = util::rename_held_folder(created->fd.get(), device->get(), created->name, device->get(), timestamp,
                                          hooks.before_rename);
  if (!renamed) {
    // Wherever the folder is now, the copies in it go.
    util::empty_held_folder(created->fd.get());
    if (renamed.error().kind != util::HeldRenameFailure::swapped) discard_build();
    if (renamed.error().kind == util::HeldRenameFailure::swapped) {
      return std::unexpected("Couldn't finalize the archive: " + moved_away_text(build));
    }
    return std::unexpected("Couldn't finalize the archive: " + os_error(renamed.error().code));
  }
  // The rename itself on the disk; the archive is in place whatever this answers.
  (void)util::sync_folder(device->get());
  forget_marked_entry(device->get(), created->name);
  return info;
}

void set_listing_fields(ArchiveInfo& info, const fs::path& root) {
  info.location = path_text(root);
  info.connected = true;
  info.copy_id = archive_copy_id(info.id, info.location);
  if (!info.device_name) {
    info.device_name =
        listed_device_info(read_backup_device_info(root / "archives" / info.udid / info.timestamp)).device_name;
  }
}

std::expected<ArchiveInfo, std::string> archive_backup(const host::AppHandle& app, std::string_view id) {
  auto parsed = parse_backup_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->timestamp) return std::unexpected(std::string("Can't archive an archive. Open the live backup instead."));
  const auto key = parsed->location_key ? std::optional<std::string_view>(*parsed->location_key) : std::nullopt;
  auto live = locate_backup_dir(app, parsed->udid, std::nullopt, key);
  if (!live) return std::unexpected(live.error());
  // The root as settings.json writes it: the record and the unfinished runs name it so.
  std::optional<fs::path> found_root;
  for (const auto& root : connected_locations(location_roots(app))) {
    if (root / parsed->udid == *live) {
      found_root = root;
      break;
    }
  }
  if (!found_root) return std::unexpected(std::string("Bad backup path"));
  const fs::path root = *found_root;
  auto claim = claim_device(parsed->udid, root);
  if (!claim) return std::unexpected(claim.error());
  // Asked under the claim: no run of the device can start or end meanwhile.
  if (const auto config = config_folder(app); config && unfinished_run(*config, path_text(root), parsed->udid)) {
    return std::unexpected(std::string(unfinished_backup_refusal));
  }
  auto keys = backup::backup_keys_for(app, *live, parsed->udid);
  std::expected<ArchiveInfo, std::string> made = std::unexpected(std::string());
  try {
    made = app.runtime().run_blocking(
        [source = *live, destination = root / "archives" / parsed->udid, udid = parsed->udid,
         keys = std::move(keys)]() mutable { return create_archive(source, destination, udid, std::move(keys)); });
  } catch (const std::exception& failure) {
    made = std::unexpected(std::string(failure.what()));
  }
  // The page names the new archive by the copy it made, in the location it made it in, as the
  // listing will.
  if (made) set_listing_fields(*made, root);
  // Build folders of killed runs go once this one has answered.
  sweep_location_later(app, root);
  return made;
}

}  // namespace vlm::archive
