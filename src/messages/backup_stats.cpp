#include "messages/backup_stats.hpp"

#include <unistd.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/core.h>

#include "backup/work_dir.hpp"
#include "messages/backup_databases.hpp"
#include "messages/conversations.hpp"
#include "messages/search_index.hpp"
#include "messages/sql_columns.hpp"
#include "util/path_lock.hpp"

namespace vlm::messages {

namespace {

constexpr const char* reaction_types =
    "2000,2001,2002,2003,2004,2005,2006,2007,3000,3001,3002,3003,3004,3005,3006,3007";

}  // namespace

void to_json(Json& json, const BackupStats& stats) {
  json = Json{{"chat_count", stats.chat_count},
              {"message_count", stats.message_count},
              {"attachment_count", stats.attachment_count},
              {"earliest_ms", stats.earliest_ms},
              {"latest_ms", stats.latest_ms}};
}

namespace {

// The message ids of one join table in ascending order, read as the merge below needs them.
class JoinIds {
 public:
  static std::expected<JoinIds, std::string> open(const util::SqliteConnection& connection, const char* table) {
    auto statement = connection.prepare(std::string("SELECT message_id FROM ") + table + " ORDER BY message_id");
    if (!statement) return std::unexpected(statement.error());
    JoinIds ids(std::move(*statement));
    if (auto first = ids.advance(); !first) return std::unexpected(first.error());
    return ids;
  }

  // Whether the table holds `id`; the ids asked for must ascend.
  std::expected<bool, std::string> contains(std::int64_t id) {
    while (current_ && *current_ < id) {
      if (auto next = advance(); !next) return std::unexpected(next.error());
    }
    return current_ && *current_ == id;
  }

 private:
  explicit JoinIds(util::SqliteStatement statement) : statement_(std::move(statement)) {}

  // Ids that are not integers (NULL, text) sort before or after every integer and name no
  // message, so they are passed over.
  std::expected<void, std::string> advance() {
    while (true) {
      auto row = statement_.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) {
        current_.reset();
        return {};
      }
      if (const auto id = statement_.int64_if_integer(0)) {
        current_ = *id;
        return {};
      }
    }
  }

  util::SqliteStatement statement_;
  std::optional<std::int64_t> current_;
};

bool is_reaction_type(const util::SqliteStatement& row, int column) {
  std::int64_t type = 0;
  if (const auto integer = row.int64_if_integer(column)) {
    type = *integer;
  } else if (row.column_type(column) == util::SqliteType::real) {
    const double real = row.column_double(column);
    if (real < 2000 || real > 3007 || real != static_cast<double>(static_cast<std::int64_t>(real))) return false;
    type = static_cast<std::int64_t>(real);
  } else {
    return false;
  }
  return (type >= 2000 && type <= 2007) || (type >= 3000 && type <= 3007);
}

struct MessageFigures {
  std::int64_t count = 0;
  std::optional<std::int64_t> earliest;
  std::optional<std::int64_t> latest;
};

// The counted messages in one pass over message in ROWID order, merged with the join tables' ids in
// their message_id order. None when a counted date is not an integer: SQL's own MIN and MAX over
// mixed types decide that case.
std::expected<std::optional<MessageFigures>, std::string> merged_figures(const util::SqliteConnection& connection,
                                                                         const SmsSchema& schema) {
  auto live = JoinIds::open(connection, "chat_message_join");
  if (!live) return std::unexpected(live.error());
  std::optional<JoinIds> recoverable;
  if (schema.has_recoverable_join) {
    auto opened = JoinIds::open(connection, "chat_recoverable_message_join");
    if (!opened) return std::unexpected(opened.error());
    recoverable.emplace(std::move(*opened));
  }
  auto messages = connection.prepare(std::string("SELECT ROWID, date, ") +
                                     (schema.has_associated_message_type ? "associated_message_type" : "NULL") + ", " +
                                     group_event_test(schema, "") + " FROM message ORDER BY ROWID");
  if (!messages) return std::unexpected(messages.error());

  MessageFigures figures;
  while (true) {
    auto row = messages->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const std::int64_t id = messages->column_int64(0);
    auto in_chat = live->contains(id);
    if (!in_chat) return std::unexpected(in_chat.error());
    if (!*in_chat && recoverable) {
      in_chat = recoverable->contains(id);
      if (!in_chat) return std::unexpected(in_chat.error());
    }
    if (!*in_chat || is_reaction_type(*messages, 2) || messages->column_int64(3) != 0) continue;
    ++figures.count;
    if (messages->column_is_null(1)) continue;
    const auto date = messages->int64_if_integer(1);
    if (!date) return std::optional<MessageFigures>();
    if (*date == 0) continue;
    if (!figures.earliest || *date < *figures.earliest) figures.earliest = *date;
    if (!figures.latest || *date > *figures.latest) figures.latest = *date;
  }
  return std::optional<MessageFigures>(figures);
}

// The same figures by one aggregate statement.
std::expected<MessageFigures, std::string> aggregated_figures(const util::SqliteConnection& connection,
                                                              const SmsSchema& schema) {
  const std::string in_chat = schema.has_recoverable_join
                                  ? "m.ROWID IN (SELECT message_id FROM chat_message_join UNION SELECT message_id FROM "
                                    "chat_recoverable_message_join)"
                                  : "m.ROWID IN (SELECT message_id FROM chat_message_join)";
  const std::string not_reaction =
      schema.has_associated_message_type
          ? std::string("(m.associated_message_type IS NULL OR m.associated_message_type NOT IN (") + reaction_types +
                "))"
          : std::string("1=1");
  auto messages = connection.prepare(
      "SELECT COUNT(*), MIN(CASE WHEN m.date != 0 THEN m.date END), MAX(CASE WHEN m.date != 0 THEN m.date END) "
      "FROM message m WHERE " +
      in_chat + " AND " + not_reaction + " AND NOT " + group_event_test(schema, "m."));
  if (!messages) return std::unexpected(messages.error());
  auto row = messages->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("Query returned no rows"));
  auto count = read_integer(*messages, 0);
  if (!count) return std::unexpected(count.error());
  auto earliest = read_optional_integer(*messages, 1);
  if (!earliest) return std::unexpected(earliest.error());
  auto latest = read_optional_integer(*messages, 2);
  if (!latest) return std::unexpected(latest.error());
  return MessageFigures{*count, *earliest, *latest};
}

}  // namespace

std::expected<BackupStats, std::string> compute_backup_stats(const backup::OpenBackup& backup) {
  auto connection = open_message_db(backup);
  if (!connection) return std::unexpected(connection.error());
  auto schema = probe_sms_schema(*connection);
  if (!schema) return std::unexpected(schema.error());
  const DateUnit unit = sms_date_unit(backup);

  BackupStats stats;
  auto conversations = count_conversations(*connection, *schema);
  if (!conversations) return std::unexpected(conversations.error());
  stats.chat_count = *conversations;

  auto merged = merged_figures(*connection, *schema);
  if (!merged) return std::unexpected(merged.error());
  MessageFigures figures;
  if (*merged) {
    figures = **merged;
  } else {
    auto aggregated = aggregated_figures(*connection, *schema);
    if (!aggregated) return std::unexpected(aggregated.error());
    figures = *aggregated;
  }

  auto attachments = connection->prepare(
      "SELECT COUNT(*) FROM attachment a JOIN message_attachment_join maj ON maj.attachment_id = a.ROWID WHERE "
      "a.filename IS NULL OR a.filename NOT LIKE '%.pluginPayloadAttachment'");
  if (!attachments) return std::unexpected(attachments.error());
  auto attachment_row = attachments->step();
  if (!attachment_row) return std::unexpected(attachment_row.error());
  if (!*attachment_row) return std::unexpected(std::string("Query returned no rows"));
  auto links = read_integer(*attachments, 0);
  if (!links) return std::unexpected(links.error());

  stats.message_count = figures.count;
  stats.attachment_count = *links;
  stats.earliest_ms = sms_date_to_ms(figures.earliest, unit);
  stats.latest_ms = sms_date_to_ms(figures.latest, unit);
  return stats;
}

namespace fs = std::filesystem;

namespace {
std::expected<ArchiveMessageCounts, ArchiveCountFailure> count_archive_messages_kept(const backup::OpenBackup& backup);
}  // namespace

std::expected<std::int64_t, std::string> count_messages(const util::SqliteConnection& sms_db) {
  auto statement = sms_db.prepare("SELECT COUNT(*) FROM message");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("the message count query returned no row"));
  return read_integer(*statement, 0);
}

std::expected<ArchiveMessageCounts, ArchiveCountFailure> count_archive_messages(const backup::OpenBackup& backup) {
  // The merged copies and the decrypted files are named after the folder, which is about to move.
  const auto forget_work_dir = [&] {
    auto work_dir = backup.decryption ? std::expected<fs::path, std::string>(backup.decryption->work_dir)
                                      : backup::decryption_work_dir(backup.dir);
    std::error_code ignored;
    if (work_dir) fs::remove_all(*work_dir, ignored);
  };
  auto counts = count_archive_messages_kept(backup);
  forget_work_dir();
  return counts;
}

namespace {

std::expected<ArchiveMessageCounts, ArchiveCountFailure> count_archive_messages_kept(const backup::OpenBackup& backup) {
  ArchiveMessageCounts counts;
  {
    auto sms_db = open_message_db(backup);
    if (!sms_db) return std::unexpected(ArchiveCountFailure{true, sms_db.error()});
    auto messages = count_messages(*sms_db);
    if (!messages) return std::unexpected(ArchiveCountFailure{false, messages.error()});
    counts.message_count = *messages;
  }
  if (auto stats = compute_backup_stats(backup);
      stats && stats->chat_count <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    counts.conversation_count = static_cast<std::int64_t>(stats->chat_count);
    counts.visible_message_count = stats->message_count;
  }
  return counts;
}

}  // namespace

namespace {

namespace fs = std::filesystem;

constexpr std::string_view figures_schema =
    "PRAGMA journal_mode = OFF;\n"
    "CREATE TABLE figures (k TEXT PRIMARY KEY, v);";
constexpr std::string_view insert_figure = "INSERT INTO figures (k, v) VALUES (?1, ?2)";

std::atomic<std::uint64_t> kept_counter{0};

// The kept figures at `path` when they were counted from this stamp with dates in this unit.
std::optional<BackupStats> read_kept(const fs::path& path, const std::string& stamp, DateUnit unit) {
  std::error_code error;
  if (!fs::exists(path, error)) return std::nullopt;
  auto connection = util::SqliteConnection::open(path, util::SqliteOpenMode::read_only);
  if (!connection) return std::nullopt;
  auto statement = connection->prepare("SELECT k, v FROM figures");
  if (!statement) return std::nullopt;
  std::optional<std::string> kept_stamp;
  std::optional<std::string> kept_unit;
  std::optional<std::int64_t> chats;
  std::optional<std::int64_t> messages;
  std::optional<std::int64_t> attachments;
  BackupStats stats;
  while (true) {
    auto row = statement->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    const auto key = statement->text_if_text(0);
    if (!key) return std::nullopt;
    if (*key == "stamp") {
      kept_stamp = statement->text_if_text(1);
    } else if (*key == "dates") {
      kept_unit = statement->text_if_text(1);
    } else if (*key == "chat_count") {
      chats = statement->int64_if_integer(1);
    } else if (*key == "message_count") {
      messages = statement->int64_if_integer(1);
    } else if (*key == "attachment_count") {
      attachments = statement->int64_if_integer(1);
    } else if (*key == "earliest_ms") {
      stats.earliest_ms = statement->int64_if_integer(1);
    } else if (*key == "latest_ms") {
      stats.latest_ms = statement->int64_if_integer(1);
    }
  }
  if (kept_stamp != stamp || kept_unit != date_unit_name(unit) || !chats || *chats < 0 || !messages || !attachments) {
    return std::nullopt;
  }
  stats.chat_count = static_cast<std::uint64_t>(*chats);
  stats.message_count = *messages;
  stats.attachment_count = *attachments;
  return stats;
}

std::expected<void, std::string> write_figures(const fs::path& file, const BackupStats& stats, const std::string& stamp,
                                               DateUnit unit) {
  auto connection = util::SqliteConnection::open(file, util::SqliteOpenMode::read_write_create);
  if (!connection) return std::unexpected(connection.error());
  if (auto created = connection->exec(figures_schema); !created) return created;
  auto insert = connection->prepare(insert_figure);
  if (!insert) return std::unexpected(insert.error());
  const auto put = [&](std::string_view key, const auto& bind) -> std::expected<void, std::string> {
    insert->reset();
    if (auto bound = insert->bind_text(1, key); !bound) return bound;
    if (auto bound = bind(); !bound) return bound;
    auto done = insert->step();
    if (!done) return std::unexpected(done.error());
    return {};
  };
  const auto integer = [&](std::optional<std::int64_t> value) {
    return [&insert, value] { return value ? insert->bind_int64(2, *value) : insert->bind_null(2); };
  };
  const auto text = [&](std::string_view value) { return [&insert, value] { return insert->bind_text(2, value); }; };
  for (const auto& done :
       {put("stamp", text(stamp)), put("dates", text(date_unit_name(unit))),
        put("chat_count", integer(static_cast<std::int64_t>(stats.chat_count))),
        put("message_count", integer(stats.message_count)), put("attachment_count", integer(stats.attachment_count)),
        put("earliest_ms", integer(stats.earliest_ms)), put("latest_ms", integer(stats.latest_ms))}) {
    if (!done) return done;
  }
  return {};
}

// Writes the figures beside the search index and renames them into place; a failure leaves no file.
void keep_figures(const fs::path& path, const BackupStats& stats, const std::string& stamp, DateUnit unit) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return;
  fs::path temporary = path;
  temporary.replace_extension(fmt::format(".tmp-{}-{}", static_cast<long>(::getpid()), kept_counter.fetch_add(1)));
  fs::remove(temporary, error);
  if (write_figures(temporary, stats, stamp, unit)) fs::rename(temporary, path, error);
  fs::remove(temporary, error);
}

}  // namespace

std::expected<fs::path, std::string> kept_stats_path(const backup::OpenBackup& backup, const fs::path& source) {
  auto index = search_index_path(backup, source);
  if (!index) return index;
  fs::path path = *index;
  path.replace_extension(".stats.db");
  return path;
}

std::expected<BackupStats, std::string> kept_backup_stats(const backup::OpenBackup& backup) {
  auto stamp = sms_db_stamp(backup);
  if (!stamp) return compute_backup_stats(backup);
  auto path = kept_stats_path(backup, stamp->source);
  if (!path) return compute_backup_stats(backup);
  // Checked as the search index is: a file rewritten in place with its old size and times (an
  // edit, a restore that keeps times) has another identity and other SQLite change marks.
  const std::string kept_stamp = stamp->stamp + "#" + stamp->identity;
  const DateUnit unit = sms_date_unit(backup);
  // One count at a time per backup: a second caller finds the first one's figures.
  const auto lock = util::path_lock(*path);
  std::lock_guard hold(*lock);
  if (auto kept = read_kept(*path, kept_stamp, unit)) return *kept;
  auto stats = compute_backup_stats(backup);
  if (stats) keep_figures(*path, *stats, kept_stamp, unit);
  return stats;
}

}  // namespace vlm::messages
