#include "messages/backup_databases.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <span>
#include <vector>

#include "backup/work_dir.hpp"
#include "platform/folders.hpp"
#include "util/atomic_file.hpp"
#include "util/fd_io.hpp"
#include "util/path_lock.hpp"
#include "util/unique_fd.hpp"

namespace vlm::messages {

namespace fs = std::filesystem;

namespace {

struct DatabaseFile {
  std::string_view relative_path;
  std::string_view not_found_text;
  std::string_view open_error_prefix;
  std::string_view copy_name;                     // the merged copy's name in the work folder
  std::span<const std::string_view> read_tables;  // every table a reader of it names
};

constexpr std::array<std::string_view, 8> sms_tables = {"message",          "chat",
                                                        "handle",           "chat_message_join",
                                                        "chat_handle_join", "message_attachment_join",
                                                        "attachment",       "chat_recoverable_message_join"};
constexpr std::array<std::string_view, 4> address_book_tables = {"ABPerson", "ABMultiValue", "ABMultiValueLabel",
                                                                 "ABMultiValueEntry"};
constexpr std::array<std::string_view, 1> address_book_images_tables = {"ABThumbnailImage"};

constexpr DatabaseFile sms_db{backup::sms_db_relative_path, backup::sms_db_not_found_text,
                              "Unable to open sms.db: ", "sms.db", sms_tables};
constexpr DatabaseFile address_book_db{
    backup::address_book_relative_path, "No AddressBook database found in this backup.",
    "Unable to open AddressBook.sqlitedb: ", "AddressBook.sqlitedb", address_book_tables};
constexpr DatabaseFile address_book_images_db{
    backup::address_book_images_relative_path, "No AddressBook images database found in this backup.",
    "Unable to open AddressBookImages.sqlitedb: ", "AddressBookImages.sqlitedb", address_book_images_tables};

const DatabaseFile& file_of(BackupDatabase database) {
  switch (database) {
    case BackupDatabase::messages:
      return sms_db;
    case BackupDatabase::address_book:
      return address_book_db;
    case BackupDatabase::address_book_images:
      return address_book_images_db;
  }
  return sms_db;
}

constexpr std::string_view merged_folder = "merged";
constexpr std::string_view stamp_suffix = ".source-stamp";

std::atomic<std::uint64_t> copy_counter{0};

// SQLite decodes "file:" names as URIs only when built with URI support, as Debian's library is.
bool sqlite_reads_uris() {
  static const bool reads = sqlite3_compileoption_used("USE_URI") != 0;
  return reads;
}

std::expected<std::string, std::string> stamp_of(const fs::path& file) {
  auto stamp = platform::file_stamp(file);
  if (!stamp) return std::unexpected(stamp.error());
  // With the file's identity, as every kept derivative checks its source.
  const auto identity = platform::file_identity(file);
  if (!identity) return std::unexpected(std::string("the file changed while it was read"));
  return fmt::format("{}:{}:{}", stamp->size, stamp->modified_ns < 0 ? 0 : stamp->modified_ns, *identity);
}

// The backup's file is looked at before it is opened (a pipe or a device there is never opened) and
// copied from that descriptor; the copy is the user's alone.
std::expected<void, std::string> copy_private(const fs::path& from, const fs::path& to) {
  auto in = util::open_regular_file(from, util::FinalLink::refuse);
  if (!in) return std::unexpected(in.error());
  const util::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return std::unexpected(platform::os_error_text(errno));
  if (::fchmod(out.get(), 0600) != 0) return std::unexpected(platform::os_error_text(errno));
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t count = ::read(in->get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::unexpected(platform::os_error_text(errno));
    if (count == 0) break;
    if (const int code = util::write_all(out.get(), buffer.data(), static_cast<std::size_t>(count)); code != 0) {
      return std::unexpected(platform::os_error_text(code));
    }
  }
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Folds the log into a fresh copy of the database and leaves it in rollback-journal mode, so that
// reading it later needs no log at all.
std::expected<void, std::string> build_merged_copy(const fs::path& database, const std::optional<fs::path>& wal,
                                                   const fs::path& target) {
  const fs::path partial = target.string() + fmt::format(".partial-{}-{}", ::getpid(), copy_counter.fetch_add(1));
  const fs::path partial_wal = partial.string() + "-wal";
  const auto cleanup = [&] {
    for (const auto& path :
         {partial, partial_wal, fs::path(partial.string() + "-shm"), fs::path(partial.string() + "-journal")}) {
      remove_quietly(path);
    }
  };
  auto copied = copy_private(database, partial);
  if (copied && wal) copied = copy_private(*wal, partial_wal);
  if (!copied) {
    cleanup();
    return std::unexpected(copied.error());
  }
  {
    auto connection = util::SqliteConnection::open(partial, util::SqliteOpenMode::read_write);
    std::expected<void, std::string> folded =
        connection ? connection->exec("PRAGMA wal_checkpoint(TRUNCATE);") : std::unexpected(connection.error());
    if (folded) folded = connection->exec("PRAGMA journal_mode=DELETE;");
    if (!folded) {
      cleanup();
      return std::unexpected(folded.error());
    }
  }
  std::error_code error;
  fs::rename(partial, target, error);
  cleanup();
  if (error) return std::unexpected(platform::os_error_text(error));
  return {};
}

// The merged copy of `database` (and its log) in the backup's work folder, rebuilt when either
// source changed: its size, its time or the header fields that every write changes.
std::expected<fs::path, std::string> merged_copy(const backup::OpenBackup& backup, const DatabaseFile& file,
                                                 const fs::path& database, const std::optional<fs::path>& wal) {
  auto work_dir = backup.decryption ? std::expected<fs::path, std::string>(backup.decryption->work_dir)
                                    : backup::decryption_work_dir(backup.dir);
  if (!work_dir) return std::unexpected(work_dir.error());
  const fs::path folder = *work_dir / merged_folder;
  const fs::path target = folder / file.copy_name;
  const fs::path stamp_file = target.string() + std::string(stamp_suffix);

  auto stamp = stamp_of(database);
  if (!stamp) return std::unexpected(stamp.error());
  if (wal) {
    auto wal_stamp = stamp_of(*wal);
    if (!wal_stamp) return std::unexpected(wal_stamp.error());
    *stamp += "|" + *wal_stamp;
  }
  // A log restarted in place, or a database rewritten in place, may keep both sizes and times.
  // GCC 12 sees an overlapping copy inside std::string's operator+ here, which cannot happen (a
  // false positive of its -Wrestrict, fixed in GCC 13).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  *stamp += "#" + database_content_marks(database, wal);
#pragma GCC diagnostic pop

  // Two readers must never build the same copy at once.
  const auto lock = util::path_lock(target);
  std::lock_guard guard(*lock);
  std::error_code exists_error;
  if (fs::exists(target, exists_error)) {
    if (const auto kept = util::read_file(stamp_file); kept && *kept == *stamp) return target;
  }
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(platform::os_error_text(error));
  remove_quietly(stamp_file);
  if (auto built = build_merged_copy(database, wal, target); !built) return std::unexpected(built.error());
  if (auto written = util::write_file_atomic(stamp_file, *stamp); !written) return std::unexpected(written.error());
  return target;
}

bool has_content(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return !error && size > 0;
}

// `size` bytes at `offset` of the file in hexadecimal, or "-" when it has fewer.
std::string header_bytes(const fs::path& file, off_t offset, std::size_t size) {
  auto opened = util::open_regular_file(file, util::FinalLink::refuse);
  if (!opened) return "-";
  const util::UniqueFd fd = std::move(*opened);
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const auto got = ::pread(fd.get(), bytes.data() + done, size - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return "-";
    done += static_cast<std::size_t>(got);
  }
  std::string hex;
  for (const char byte : bytes) hex += fmt::format("{:02x}", static_cast<unsigned char>(byte));
  return hex;
}

}  // namespace

std::string database_content_marks(const fs::path& database, const std::optional<fs::path>& wal) {
  // GCC 12 sees an overlapping copy inside std::string's operator+ here, which cannot happen (a
  // false positive of its -Wrestrict, fixed in GCC 13).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  std::string marks = "c" + header_bytes(database, 24, 4);
#pragma GCC diagnostic pop
  if (wal) marks += " w" + header_bytes(*wal, 12, 12);
  return marks;
}

std::expected<util::SqliteConnection, std::string> open_immutable(const fs::path& file) {
  return util::SqliteConnection::open(file, util::SqliteOpenMode::immutable);
}

std::expected<OpenedDatabase, std::string> open_backup_database(const backup::OpenBackup& backup,
                                                                BackupDatabase database) {
  const DatabaseFile& file = file_of(database);
  auto found = backup::find_backup_file(backup, backup::home_domain, file.relative_path);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(std::string(file.not_found_text));

  // A log the backup holds but that cannot be had (not decryptable, say) leaves the database as stored.
  std::optional<fs::path> wal;
  auto wal_found = backup::find_backup_file(backup, backup::home_domain, std::string(file.relative_path) + "-wal");
  if (wal_found && *wal_found && has_content(**wal_found)) wal = **wal_found;

  fs::path source = **found;
  if (wal || !sqlite_reads_uris()) {
    auto merged = merged_copy(backup, file, source, wal);
    if (!merged) return std::unexpected(std::string(file.open_error_prefix) + merged.error());
    source = std::move(*merged);
  }
  // Without URI support the merged copy is in rollback mode and lives in our own folder, so a plain
  // read-only open is safe there.
  auto connection = sqlite_reads_uris() ? open_immutable(source)
                                        : util::SqliteConnection::open(source, util::SqliteOpenMode::read_only);
  if (!connection) return std::unexpected(std::string(file.open_error_prefix) + connection.error());
  // Before any reader's query: a view or a computed table under a name the readers use could
  // make that query endless.
  connection->limit_work(backup::backup_database_limits);
  if (auto plain = connection->require_plain_tables(file.read_tables); !plain) {
    return std::unexpected(std::string(file.open_error_prefix) + plain.error());
  }
  return OpenedDatabase{std::move(*connection), std::move(source)};
}

std::expected<util::SqliteConnection, std::string> open_message_db(const backup::OpenBackup& backup) {
  auto opened = open_backup_database(backup, BackupDatabase::messages);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->connection);
}

std::expected<util::SqliteConnection, std::string> open_contacts_db(const backup::OpenBackup& backup) {
  auto opened = open_backup_database(backup, BackupDatabase::address_book);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->connection);
}

std::expected<util::SqliteConnection, std::string> open_contact_images_db(const backup::OpenBackup& backup) {
  auto opened = open_backup_database(backup, BackupDatabase::address_book_images);
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->connection);
}

}  // namespace vlm::messages
