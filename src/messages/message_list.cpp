#include "messages/message_list.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "messages/backup_databases.hpp"
#include "messages/conversations.hpp"
#include "messages/sql_columns.hpp"
#include "messages/typedstream.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace vlm::messages {

namespace {

constexpr std::string_view plugin_payload_suffix = ".pluginPayloadAttachment";

std::string optional_column(bool present, const char* name) {
  return present ? std::string(name) : std::string("NULL");
}

// The result columns of both message statements, in their SELECT order: message_columns writes the
// SELECT from this list and message_of_row reads each column by its name here.
namespace message_column {
enum Index : int {
  rowid,
  guid,
  text,
  attributed_body,
  is_from_me,
  date,
  handle,
  associated_type,
  associated_guid,
  summary_info,
  recoverable,
  date_edited,
  associated_emoji,
  item_type,
  group_action_type,
  other_handle,
  group_title,
  balloon_bundle_id,
  payload_data,
  share_status,
  date_retracted,
  is_scheduled,
  count
};
}  // namespace message_column

// One result column's expression; NULL where this database lacks its column. `recoverable` is the
// statement's own test of the recoverable join.
std::string column_expression(message_column::Index index, const SmsSchema& schema, const std::string& recoverable) {
  switch (index) {
    case message_column::rowid:
      return "m.ROWID";
    case message_column::guid:
      return "m.guid";
    case message_column::text:
      return "m.text";
    case message_column::attributed_body:
      return optional_column(schema.has_attributed_body, "m.attributedBody");
    case message_column::is_from_me:
      return "m.is_from_me";
    case message_column::date:
      return "m.date";
    case message_column::handle:
      return "h.id";
    case message_column::associated_type:
      return optional_column(schema.has_associated_message_type, "m.associated_message_type");
    case message_column::associated_guid:
      return optional_column(schema.has_associated_message_guid, "m.associated_message_guid");
    case message_column::summary_info:
      return optional_column(schema.has_message_summary_info, "m.message_summary_info");
    case message_column::recoverable:
      return recoverable;
    case message_column::date_edited:
      return optional_column(schema.has_date_edited, "m.date_edited");
    case message_column::associated_emoji:
      return optional_column(schema.has_associated_message_emoji, "m.associated_message_emoji");
    case message_column::item_type:
      return optional_column(schema.has_group_events, "m.item_type");
    case message_column::group_action_type:
      return optional_column(schema.has_group_events, "m.group_action_type");
    case message_column::other_handle:
      return optional_column(schema.has_group_events, "oh.id");
    case message_column::group_title:
      return optional_column(schema.has_group_events, "m.group_title");
    case message_column::balloon_bundle_id:
      return optional_column(schema.has_app_messages, "m.balloon_bundle_id");
    case message_column::payload_data:
      return optional_column(schema.has_app_messages, "m.payload_data");
    case message_column::share_status:
      return optional_column(schema.has_share_status, "m.share_status");
    case message_column::date_retracted:
      return optional_column(schema.has_date_retracted, "m.date_retracted");
    case message_column::is_scheduled:
      return scheduled_test(schema, "m.");
    case message_column::count:
      break;
  }
  return "NULL";
}

// The SELECT list of both message statements, in the order of `message_column::Index`.
std::string message_columns(const SmsSchema& schema, const std::string& recoverable) {
  std::string sql = "SELECT ";
  for (int index = 0; index < message_column::count; ++index) {
    if (index > 0) sql += ", ";
    sql += column_expression(static_cast<message_column::Index>(index), schema, recoverable);
  }
  sql += "\n";
  return sql;
}

// The handles of the sender and of the member a group event names.
std::string handle_joins(const SmsSchema& schema) {
  std::string sql = "LEFT JOIN handle h ON h.ROWID = m.handle_id\n";
  if (schema.has_group_events) sql += "LEFT JOIN handle oh ON oh.ROWID = m.other_handle\n";
  return sql;
}

std::string recoverable_ids(const std::string& ids) {
  return "SELECT message_id FROM chat_recoverable_message_join WHERE chat_id IN (" + ids + ")";
}

// The message ids of the conversation, each once, sought through the join tables' chat indexes.
std::string conversation_ids(const SmsSchema& schema, const std::string& ids) {
  std::string sql = "SELECT message_id FROM chat_message_join WHERE chat_id IN (" + ids + ")";
  if (schema.has_recoverable_join) sql += "\nUNION " + recoverable_ids(ids);
  return sql;
}

// Whether a message is the conversation's deleted one, found through chat_recoverable_message_join.
std::string recoverable_flag(const SmsSchema& schema, const std::string& ids) {
  return schema.has_recoverable_join ? "CASE WHEN m.ROWID IN (" + recoverable_ids(ids) + ") THEN 1 ELSE 0 END"
                                     : std::string("0");
}

// The conversation's rows in date order, sorted by SQLite. Kept for a database whose join tables
// cannot be sought by chat. Its rows are the driven statement's, through the very same subqueries
// and look-ups by ROWID: a walk of the message table, or of one of its indexes, would meet other
// rows and other values than a look-up where a damaged file's b-trees disagree with themselves or
// with their indexes, and the two plans would then show one conversation two ways.
std::string scanning_statement(const SmsSchema& schema, const std::string& ids) {
  std::string sql = message_columns(schema, recoverable_flag(schema, ids));
  // No index of message, which SQLite would walk for the order and read the columns it holds from.
  sql += "FROM message m NOT INDEXED\n";
  sql += handle_joins(schema);
  sql += "WHERE m.ROWID IN (" + conversation_ids(schema, ids) + ")";
  sql += "\nORDER BY m.date ASC, m.ROWID ASC";
  return sql;
}

// The same rows, each message once, looked up by ROWID from the conversation's join rows. They come
// in ROWID order and are put in date order in memory: SQLite's sorter would carry every text and
// rich body through its temporary files.
// `messages` is the set of message ids to read: the conversation's, or a window of them.
std::string driven_statement(const SmsSchema& schema, const std::string& ids, const std::string& messages) {
  std::string sql = message_columns(schema, recoverable_flag(schema, ids));
  sql += "FROM message m\n";
  sql += handle_joins(schema);
  sql += "WHERE m.ROWID IN (" + messages + ")";
  return sql;
}

// Whether the join tables can be sought by chat, which the driven statement needs to be fast.
std::expected<bool, std::string> joins_seekable_by_chat(const util::SqliteConnection& connection,
                                                        const SmsSchema& schema) {
  auto live = has_index_leading_with(connection, "chat_message_join", "chat_id");
  if (!live || !*live || !schema.has_recoverable_join) return live;
  return has_index_leading_with(connection, "chat_recoverable_message_join", "chat_id");
}

// The result columns of both attachment statements: filename and MIME type, then the message id
// in the conversation's statement only.
namespace attachment_column {
enum Index : int { filename, mime_type, message_id };
}  // namespace attachment_column

// Every attachment row of the conversation's messages, in one statement: per message in the order
// of its (message_id, attachment_id) index, which its own look-up by message_id returns.
std::string attachments_statement(const std::string& messages) {
  return "SELECT a.filename, a.mime_type, maj.message_id FROM message_attachment_join maj\n"
         "JOIN attachment a ON a.ROWID = maj.attachment_id\n"
         "WHERE maj.message_id IN (" +
         messages + ")\nORDER BY maj.message_id, maj.attachment_id, maj.ROWID";
}

struct AttachmentRow {
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
};

// Locates one attachment row's file; the size is the file system's when the list is built.
MessageAttachment located(backup::BackupFileFinder& files, AttachmentRow row) {
  MessageAttachment attachment{std::move(row.filename), std::move(row.mime_type), std::nullopt, std::nullopt};
  if (attachment.filename) {
    if (const auto file = backup::find_attachment_file(files, *attachment.filename)) {
      attachment.path = util::utf8_lossy(file->string());
      std::error_code error;
      const auto size = std::filesystem::file_size(*file, error);
      if (!error) attachment.total_bytes = static_cast<std::int64_t>(size);
    }
  }
  return attachment;
}

// One attachment row read with its types; none when its filename names a plugin payload.
std::expected<std::optional<AttachmentRow>, std::string> attachment_row(const util::SqliteStatement& statement) {
  auto filename = read_optional_lossy_text(statement, attachment_column::filename);
  if (!filename) return std::unexpected(filename.error());
  auto mime_type = read_optional_lossy_text(statement, attachment_column::mime_type);
  if (!mime_type) return std::unexpected(mime_type.error());
  if (*filename && filename->value().ends_with(plugin_payload_suffix)) {  // case matters here
    return std::optional<AttachmentRow>();
  }
  return std::optional<AttachmentRow>(AttachmentRow{std::move(*filename), std::move(*mime_type)});
}

// The attachment rows of the whole conversation by message id, each message's in its order.
std::expected<std::unordered_map<std::int64_t, std::vector<AttachmentRow>>, std::string> conversation_attachments(
    util::SqliteStatement& statement) {
  std::unordered_map<std::int64_t, std::vector<AttachmentRow>> rows;
  while (true) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto message_id = read_integer(statement, attachment_column::message_id);
    if (!message_id) return std::unexpected(message_id.error());
    auto read = attachment_row(statement);
    if (!read) {
      report_skipped_row("an attachment of message", *message_id, read.error());
      continue;
    }
    if (*read) rows[*message_id].push_back(std::move(**read));
  }
  return rows;
}

}  // namespace

std::expected<std::vector<ChatMessage>, std::string> load_messages(const backup::OpenBackup& backup,
                                                                   std::int64_t chat_id) {
  return load_messages_with(backup, chat_id, MessagePlan::seek_by_chat);
}

namespace {

// The statements of one conversation's read, prepared for the plan it can use.
struct ConversationRead {
  util::SqliteConnection connection;
  SmsSchema schema;
  std::string chat_ids;  // the conversation's chats, as an SQL list
  DateUnit unit = DateUnit::seconds;
  bool driven = true;
  util::SqliteStatement messages;
  util::SqliteStatement attachments;  // the whole conversation's
};

std::expected<ConversationRead, std::string> open_conversation(const backup::OpenBackup& backup, std::int64_t chat_id,
                                                               MessagePlan plan) {
  auto connection = open_message_db(backup);
  if (!connection) return std::unexpected(connection.error());
  auto schema = probe_sms_schema(*connection);
  if (!schema) return std::unexpected(schema.error());
  const DateUnit unit = sms_date_unit(backup);
  auto ids = conversation_chat_ids(*connection, chat_id);
  if (!ids) return std::unexpected(ids.error());
  if (plan == MessagePlan::seek_by_chat) {
    auto seekable = joins_seekable_by_chat(*connection, *schema);
    if (!seekable) return std::unexpected(seekable.error());
    if (!*seekable) plan = MessagePlan::scan_messages;
  }
  const bool driven = plan == MessagePlan::seek_by_chat;
  const std::string id_text = id_list(*ids);

  const std::string conversation = conversation_ids(*schema, id_text);
  auto messages = connection->prepare(driven ? driven_statement(*schema, id_text, conversation)
                                             : scanning_statement(*schema, id_text));
  if (!messages) return std::unexpected(messages.error());
  auto attachments = connection->prepare(attachments_statement(conversation));
  if (!attachments) return std::unexpected(attachments.error());
  return ConversationRead{std::move(*connection), *schema, id_text, unit, driven, std::move(*messages),
                          std::move(*attachments)};
}

// The typed values of one message row, before they make a message.
struct MessageRowValues {
  std::string guid;
  std::optional<std::string> text;
  std::optional<std::vector<std::uint8_t>> body;  // copied only when the text column holds no text
  std::int64_t from_me = 0;
  std::int64_t date = 0;
  std::optional<std::string> handle;
  std::int64_t recoverable = 0;
  std::int64_t scheduled = 0;
  MessageKindColumns kind;
};

// Reads a row's columns in turn into their values; the first that cannot be read with its type
// stops the rest and is the row's error.
class ColumnReader {
 public:
  explicit ColumnReader(const util::SqliteStatement& row) : row_(row) {}

  template <typename T, typename Read>
  void read(T& into, Read read_column, message_column::Index column) {
    if (error_) return;
    auto value = read_column(row_, column);
    if (value) {
      into = std::move(*value);
    } else {
      error_ = std::move(value.error());
    }
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  const util::SqliteStatement& row_;
  std::optional<std::string> error_;
};

// The summary is parsed only when it could tell of an edit or an unsent part.
std::expected<SummaryParts, std::string> read_summary(const util::SqliteStatement& row, int column) {
  if (row.column_is_null(column)) return SummaryParts{};
  auto summary = read_optional_blob(row, column);
  if (!summary) return std::unexpected(summary.error());
  return summary_parts(**summary);
}

// Every column of the row with its type, in the statement's order.
std::expected<MessageRowValues, std::string> read_message_columns(const util::SqliteStatement& row) {
  using namespace message_column;
  MessageRowValues values;
  MessageKindColumns& kind = values.kind;
  ColumnReader reader(row);
  reader.read(values.guid, read_text, guid);
  reader.read(values.text, read_optional_lossy_text, text);
  // The rich body is copied only when the text column holds no text, the one case that reads it;
  // its type is checked on every row all the same.
  if (needs_body(values.text) || row.column_type(attributed_body) != util::SqliteType::blob) {
    reader.read(values.body, read_optional_blob, attributed_body);
  }
  reader.read(values.from_me, read_integer, is_from_me);
  reader.read(values.date, read_integer, date);
  reader.read(values.handle, read_optional_text, handle);
  reader.read(kind.associated_type, read_optional_integer, associated_type);
  reader.read(kind.associated_guid, read_optional_text, associated_guid);
  reader.read(kind.summary, read_summary, summary_info);
  reader.read(values.recoverable, read_integer, recoverable);
  reader.read(kind.date_edited, read_optional_integer, date_edited);
  reader.read(kind.associated_emoji, read_optional_text, associated_emoji);
  reader.read(kind.item_type, read_optional_integer, item_type);
  reader.read(kind.group_action_type, read_optional_integer, group_action_type);
  reader.read(kind.other_handle, read_optional_text, other_handle);
  reader.read(kind.group_title, read_optional_lossy_text, group_title);
  reader.read(kind.balloon_bundle_id, read_optional_text, balloon_bundle_id);
  if (kind.balloon_bundle_id) reader.read(kind.payload_data, read_optional_blob, payload_data);
  reader.read(kind.share_status, read_optional_integer, share_status);
  reader.read(kind.date_retracted, read_optional_integer, date_retracted);
  reader.read(values.scheduled, read_integer, is_scheduled);
  if (reader.error()) return std::unexpected(*reader.error());
  return values;
}

// The message of a row's values, with what kind of row it is.
ChatMessage message_of_values(MessageRowValues& values, DateUnit unit, std::int64_t id) {
  ChatMessage message;
  message.id = id;
  message.guid = std::move(values.guid);
  message.text = message_text(values.text, values.body);
  message.is_from_me = values.from_me != 0;
  message.date_ms = sms_date_to_ms(values.date, unit);
  if (!message.is_from_me) message.sender = std::move(values.handle);
  MessageKind kind = classify_message(values.kind, message.text);
  message.reaction = std::move(kind.reaction);
  message.event = std::move(kind.event);
  message.app = std::move(kind.app);
  message.was_removed = kind.was_removed;
  message.partly_unsent = kind.partly_unsent;
  message.was_edited = kind.was_edited;
  message.is_deleted = values.recoverable != 0;
  message.is_scheduled = values.scheduled != 0;
  if (!kind.keeps_text()) message.text.reset();
  return message;
}

// One row of a message statement with its types, or the error of the first column that cannot be
// read so.
std::expected<ChatMessage, std::string> message_of_row(const util::SqliteStatement& row, DateUnit unit, std::int64_t id,
                                                       std::int64_t& stored_date) {
  auto values = read_message_columns(row);
  if (!values) return std::unexpected(values.error());
  stored_date = values->date;
  return message_of_values(*values, unit, id);
}

// Reads every message row of the conversation into one message at a time and hands it to
// `visit(message, stored date)`, which may take what it holds; the caller attaches the
// attachments, from the conversation's own attachment statement. A row that cannot be read with
// its types is left out with a line on standard error: one broken message does not hide the rest
// of the conversation.
template <typename Visit>
std::expected<void, std::string> read_message_rows(ConversationRead& read, Visit&& visit) {
  std::unordered_set<std::int64_t> seen;
  while (true) {
    auto row = read.messages.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const util::SqliteStatement& r = read.messages;
    auto id = read_integer(r, message_column::rowid);
    if (!id) return std::unexpected(id.error());
    // Each message once, whatever a damaged file's b-tree yields for a look-up.
    if (!seen.insert(*id).second) continue;
    std::int64_t stored_date = 0;
    auto message = message_of_row(r, read.unit, *id, stored_date);
    if (!message) {
      report_skipped_row("message", *id, message.error());
      continue;
    }
    visit(*message, stored_date);
  }
  return {};
}

// The located attachments of one message.
void attach(backup::BackupFileFinder& files, std::unordered_map<std::int64_t, std::vector<AttachmentRow>>& rows,
            ChatMessage& message) {
  const auto found = rows.find(message.id);
  if (found == rows.end()) return;
  message.attachments.reserve(found->second.size());
  for (auto& row : found->second) message.attachments.push_back(located(files, std::move(row)));
}

// Where one message's object lies in the text of a driven read, and what orders it.
struct WrittenMessage {
  std::int64_t stored_date = 0;
  std::int64_t id = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

}  // namespace

std::expected<std::vector<ChatMessage>, std::string> load_messages_with(const backup::OpenBackup& backup,
                                                                        std::int64_t chat_id, MessagePlan plan) {
  auto read = open_conversation(backup, chat_id, plan);
  if (!read) return std::unexpected(read.error());
  backup::BackupFileFinder files(backup);
  // A deque, so that a long conversation is not moved at every growth; the list is moved once, in
  // its final order.
  std::deque<ChatMessage> messages;
  std::vector<std::int64_t> stored_dates;  // beside `messages`, for the date order of the driven rows
  auto rows_read = read_message_rows(*read, [&](ChatMessage& message, std::int64_t stored_date) {
    messages.push_back(std::move(message));
    if (read->driven) stored_dates.push_back(stored_date);
  });
  if (!rows_read) return std::unexpected(rows_read.error());

  std::vector<std::size_t> order(messages.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (read->driven) {
    // Oldest first by the stored date (every one an integer, or the read failed), equal dates by ROWID.
    std::sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
      if (stored_dates[left] != stored_dates[right]) return stored_dates[left] < stored_dates[right];
      return messages[left].id < messages[right].id;
    });
  }
  std::vector<ChatMessage> list;
  list.reserve(messages.size());
  for (const auto index : order) list.push_back(std::move(messages[index]));
  messages.clear();

  auto rows = conversation_attachments(read->attachments);
  if (!rows) return std::unexpected(rows.error());
  if (!rows->empty()) {
    for (auto& message : list) attach(files, *rows, message);
  }
  return list;
}

namespace {

// The message ids of the conversation in date order (equal dates by ROWID): only the ids and the
// dates are read, so that a window of a long conversation reads no other row whole. A row whose
// date is no integer is left out, as the read of the rows leaves it out.
std::expected<std::vector<std::int64_t>, std::string> ids_in_date_order(ConversationRead& read) {
  auto statement = read.connection.prepare("SELECT m.ROWID, m.date FROM message m WHERE m.ROWID IN (" +
                                           conversation_ids(read.schema, read.chat_ids) + ")");
  if (!statement) return std::unexpected(statement.error());
  std::vector<std::pair<std::int64_t, std::int64_t>> dated;  // (stored date, ROWID)
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = read_integer(*statement, 0);
    if (!id) return std::unexpected(id.error());
    auto date = read_integer(*statement, 1);
    if (date) dated.emplace_back(*date, *id);
  }
  std::sort(dated.begin(), dated.end());
  std::vector<std::int64_t> ids;
  ids.reserve(dated.size());
  for (const auto& [date, id] : dated) ids.push_back(id);
  return ids;
}

// The conversation's text as a driven read writes it: each message as its row is read, then put
// in date order.
class WrittenConversation {
 public:
  WrittenConversation() : json_(out_) { out_.push_back('['); }

  // Writes every row of the read's message statement, with the attachments of its statement.
  std::expected<void, std::string> write_rows(ConversationRead& read, backup::BackupFileFinder& files) {
    auto rows = conversation_attachments(read.attachments);
    if (!rows) return std::unexpected(rows.error());
    return read_message_rows(read, [&](ChatMessage& message, std::int64_t stored_date) {
      attach(files, *rows, message);
      if (!written_.empty()) json_.raw(',');
      const std::size_t begin = out_.size();
      write_message(json_, message);
      written_.push_back({stored_date, message.id, begin, out_.size()});
    });
  }

  std::size_t count() const { return written_.size(); }

  // Oldest first by the stored date, equal dates by ROWID.
  std::string text() && {
    const auto earlier = [](const WrittenMessage& left, const WrittenMessage& right) {
      if (left.stored_date != right.stored_date) return left.stored_date < right.stored_date;
      return left.id < right.id;
    };
    if (std::is_sorted(written_.begin(), written_.end(), earlier)) {
      out_.push_back(']');
      return std::move(out_);
    }
    std::sort(written_.begin(), written_.end(), earlier);
    std::string ordered;
    ordered.reserve(out_.size() + 1);
    ordered.push_back('[');
    for (std::size_t i = 0; i < written_.size(); ++i) {
      if (i > 0) ordered.push_back(',');
      ordered.append(out_, written_[i].begin, written_[i].end - written_[i].begin);
    }
    ordered.push_back(']');
    return ordered;
  }

 private:
  std::string out_;
  util::JsonWriter json_;
  std::vector<WrittenMessage> written_;
};

// Where the window of `count` of `size` messages lies: `centre` near its middle (half of the
// window before it where there are as many), shifted inward at either end of the list.
std::pair<std::size_t, std::size_t> window_bounds(std::size_t size, std::size_t centre, std::size_t count) {
  if (count >= size) return {0, size};
  const std::size_t begin = std::min(centre - std::min(centre, count / 2), size - count);
  return {begin, begin + count};
}

// The place of the window's middle in the list: the message `around` (the newest when none is
// asked for, or when the list does not hold it).
template <typename Id>
std::size_t window_centre(std::size_t size, const std::optional<std::int64_t>& around, Id id_at) {
  if (around) {
    for (std::size_t i = 0; i < size; ++i) {
      if (id_at(i) == *around) return i;
    }
  }
  return size == 0 ? 0 : size - 1;
}

// A window of `count` readable messages of a conversation of more (window_bounds over the ids).
// Where some of its rows cannot be read, the ones before it, then the ones after it, take their
// place, until `count` are written or none is left: the window is so always a run of the whole list.
std::expected<std::string, std::string> window_of(ConversationRead& read, backup::BackupFileFinder& files,
                                                  const std::vector<std::int64_t>& ids, std::size_t centre,
                                                  std::size_t count) {
  WrittenConversation written;
  auto write = [&](std::size_t from, std::size_t to) -> std::expected<void, std::string> {
    std::string list;
    for (std::size_t i = from; i < to; ++i) {
      if (i > from) list.push_back(',');
      list += std::to_string(ids[i]);
    }
    auto messages = read.connection.prepare(driven_statement(read.schema, read.chat_ids, list));
    if (!messages) return std::unexpected(messages.error());
    auto attachments = read.connection.prepare(attachments_statement(list));
    if (!attachments) return std::unexpected(attachments.error());
    read.messages = std::move(*messages);
    read.attachments = std::move(*attachments);
    return written.write_rows(read, files);
  };
  auto [begin, end] = window_bounds(ids.size(), centre, count);
  if (auto rows = write(begin, end); !rows) return std::unexpected(rows.error());
  while (written.count() < count && (begin > 0 || end < ids.size())) {
    const std::size_t missing = count - written.count();
    if (begin > 0) {
      const std::size_t from = begin - std::min(begin, missing);
      if (auto rows = write(from, begin); !rows) return std::unexpected(rows.error());
      begin = from;
    } else {
      const std::size_t to = std::min(ids.size(), end + missing);
      if (auto rows = write(end, to); !rows) return std::unexpected(rows.error());
      end = to;
    }
  }
  return std::move(written).text();
}

}  // namespace

std::expected<std::string, std::string> conversation_json(const backup::OpenBackup& backup, std::int64_t chat_id,
                                                          std::optional<MessageWindow> window) {
  auto read = open_conversation(backup, chat_id, MessagePlan::seek_by_chat);
  if (!read) return std::unexpected(read.error());
  if (!read->driven) {
    // The scan is the fallback of a database without chat indexes: its list, then its text.
    auto list = load_messages_with(backup, chat_id, MessagePlan::scan_messages);
    if (!list) return std::unexpected(list.error());
    if (window && list->size() > window->count) {
      const auto centre = window_centre(list->size(), window->around, [&](std::size_t i) { return (*list)[i].id; });
      const auto [begin, end] = window_bounds(list->size(), centre, window->count);
      list->erase(list->begin() + static_cast<std::ptrdiff_t>(end), list->end());
      list->erase(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(begin));
    }
    return messages_json(*list);
  }
  backup::BackupFileFinder files(backup);
  if (window) {
    auto ids = ids_in_date_order(*read);
    if (!ids) return std::unexpected(ids.error());
    if (ids->size() > window->count) {
      const auto centre = window_centre(ids->size(), window->around, [&](std::size_t i) { return (*ids)[i]; });
      return window_of(*read, files, *ids, centre, window->count);
    }
  }
  // The attachments first, so that each message is written whole as its row is read (ROWID order,
  // as the statement yields them); rows already in date order are then the answer as they stand.
  WrittenConversation written;
  if (auto rows = written.write_rows(*read, files); !rows) return std::unexpected(rows.error());
  return std::move(written).text();
}

}  // namespace vlm::messages
