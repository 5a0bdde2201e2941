#include "messages/message_list.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "backup/plist.hpp"
#include "messages/backup_databases.hpp"
#include "messages/conversations.hpp"
#include "messages/payload.hpp"
#include "messages/sql_columns.hpp"
#include "messages/typedstream.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace vlm::messages {

namespace {

constexpr std::array<const char*, 8> reaction_kinds = {"loved",      "liked",      "disliked", "laughed",
                                                       "emphasized", "questioned", "emoji",    "sticker"};
constexpr std::string_view plugin_payload_suffix = ".pluginPayloadAttachment";

std::string column(bool present, const char* name) { return present ? std::string(name) : std::string("NULL"); }

// The twenty-two result columns of both message statements; `recoverable` is column 10.
std::string message_columns(const SmsSchema& schema, const std::string& recoverable) {
  std::string sql = "SELECT m.ROWID, m.guid, m.text, " + column(schema.has_attributed_body, "m.attributedBody") +
                    ", m.is_from_me, m.date,\n";
  sql += "h.id, " + column(schema.has_associated_message_type, "m.associated_message_type") + ", " +
         column(schema.has_associated_message_guid, "m.associated_message_guid") + ", " +
         column(schema.has_message_summary_info, "m.message_summary_info") + ", " + recoverable + ", " +
         column(schema.has_date_edited, "m.date_edited") + ", " +
         column(schema.has_associated_message_emoji, "m.associated_message_emoji") + ",\n";
  sql += column(schema.has_group_events, "m.item_type") + ", " +
         column(schema.has_group_events, "m.group_action_type") + ", " + column(schema.has_group_events, "oh.id") +
         ", " + column(schema.has_group_events, "m.group_title") + ", " +
         column(schema.has_app_messages, "m.balloon_bundle_id") + ", " +
         column(schema.has_app_messages, "m.payload_data") + ",\n";
  sql += column(schema.has_share_status, "m.share_status") + ", " +
         column(schema.has_date_retracted, "m.date_retracted") + ", " + scheduled_test(schema, "m.") + "\n";
  return sql;
}

// The handles of the sender and of the member a group event names.
std::string handle_joins(const SmsSchema& schema) {
  std::string sql = "LEFT JOIN handle h ON h.ROWID = m.handle_id\n";
  if (schema.has_group_events) sql += "LEFT JOIN handle oh ON oh.ROWID = m.other_handle\n";
  return sql;
}

// Driven from message with LEFT JOINs: walks every message of the database. Kept for a database
// whose join tables cannot be sought by chat; it may yield a message once per chat and join table.
std::string scanning_statement(const SmsSchema& schema, const std::string& ids) {
  std::string sql = message_columns(
      schema, schema.has_recoverable_join ? "CASE WHEN crmj.message_id IS NOT NULL THEN 1 ELSE 0 END" : "0");
  sql += "FROM message m\n";
  sql += "LEFT JOIN chat_message_join cmj ON cmj.message_id = m.ROWID AND cmj.chat_id IN (" + ids + ")\n";
  if (schema.has_recoverable_join) {
    sql +=
        "LEFT JOIN chat_recoverable_message_join crmj ON crmj.message_id = m.ROWID AND crmj.chat_id IN (" + ids + ")\n";
  }
  sql += handle_joins(schema);
  sql += "WHERE cmj.chat_id IS NOT NULL ";
  if (schema.has_recoverable_join) sql += "OR crmj.chat_id IS NOT NULL";
  sql += "\nORDER BY m.date ASC, m.ROWID ASC";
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

// The same rows, each message once, looked up by ROWID from the conversation's join rows. They come
// in ROWID order and are put in date order in memory: SQLite's sorter would carry every text and
// rich body through its temporary files.
// `messages` is the set of message ids to read: the conversation's, or a window of them.
std::string driven_statement(const SmsSchema& schema, const std::string& ids, const std::string& messages) {
  std::string sql = message_columns(
      schema, schema.has_recoverable_join ? "CASE WHEN m.ROWID IN (" + recoverable_ids(ids) + ") THEN 1 ELSE 0 END"
                                          : std::string("0"));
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
  auto filename = read_optional_lossy_text(statement, 0);
  if (!filename) return std::unexpected(filename.error());
  auto mime_type = read_optional_lossy_text(statement, 1);
  if (!mime_type) return std::unexpected(mime_type.error());
  if (*filename && filename->value().ends_with(plugin_payload_suffix)) {  // case matters here
    return std::optional<AttachmentRow>();
  }
  return std::optional<AttachmentRow>(AttachmentRow{std::move(*filename), std::move(*mime_type)});
}

std::expected<std::vector<MessageAttachment>, std::string> attachments_of(backup::BackupFileFinder& files,
                                                                          util::SqliteStatement& statement,
                                                                          std::int64_t message_id) {
  statement.reset();
  if (auto bound = statement.bind_int64(1, message_id); !bound) return std::unexpected(bound.error());
  std::vector<MessageAttachment> list;
  while (true) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto read = attachment_row(statement);
    if (!read) {
      report_skipped_row("an attachment of message", message_id, read.error());
      continue;
    }
    if (*read) list.push_back(located(files, std::move(**read)));
  }
  return list;
}

// The attachment rows of the whole conversation by message id, each message's in its order.
std::expected<std::unordered_map<std::int64_t, std::vector<AttachmentRow>>, std::string> conversation_attachments(
    util::SqliteStatement& statement) {
  std::unordered_map<std::int64_t, std::vector<AttachmentRow>> rows;
  while (true) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto message_id = read_integer(statement, 2);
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

void write_message(util::JsonWriter& json, const ChatMessage& message) {
  json.raw("{\"id\":");
  json.integer(message.id);
  json.raw(",\"guid\":");
  json.string(message.guid);
  json.raw(",\"text\":");
  json.string_or_null(message.text);
  json.raw(",\"is_from_me\":");
  json.boolean(message.is_from_me);
  json.raw(",\"date_ms\":");
  json.integer_or_null(message.date_ms);
  json.raw(",\"sender\":");
  json.string_or_null(message.sender);
  json.raw(",\"reaction\":");
  if (const auto& reaction = message.reaction) {
    json.raw("{\"kind\":");
    json.string(reaction->kind);
    json.raw(",\"emoji\":");
    json.string_or_null(reaction->emoji);
    json.raw(",\"is_removal\":");
    json.boolean(reaction->is_removal);
    json.raw(",\"target_message_guid\":");
    json.string_or_null(reaction->target_message_guid);
    json.raw('}');
  } else {
    json.null();
  }
  json.raw(",\"attachments\":[");
  for (std::size_t i = 0; i < message.attachments.size(); ++i) {
    const auto& attachment = message.attachments[i];
    json.raw(i == 0 ? std::string_view("{\"filename\":") : std::string_view(",{\"filename\":"));
    json.string_or_null(attachment.filename);
    json.raw(",\"mime_type\":");
    json.string_or_null(attachment.mime_type);
    json.raw(",\"path\":");
    json.string_or_null(attachment.path);
    json.raw(",\"total_bytes\":");
    json.integer_or_null(attachment.total_bytes);
    json.raw('}');
  }
  json.raw("],\"was_removed\":");
  json.boolean(message.was_removed);
  json.raw(",\"is_deleted\":");
  json.boolean(message.is_deleted);
  json.raw(",\"was_edited\":");
  json.boolean(message.was_edited);
  json.raw(",\"event\":");
  if (const auto& event = message.event) {
    json.raw("{\"kind\":");
    json.string(event->kind);
    json.raw(",\"member\":");
    json.string_or_null(event->member);
    json.raw(",\"title\":");
    json.string_or_null(event->title);
    json.raw('}');
  } else {
    json.null();
  }
  json.raw(",\"app\":");
  if (const auto& app = message.app) {
    json.raw("{\"bundle_id\":");
    json.string(app->bundle_id);
    json.raw(",\"name\":");
    json.string(app->name);
    json.raw(",\"caption\":");
    json.string_or_null(app->caption);
    json.raw(",\"subcaption\":");
    json.string_or_null(app->subcaption);
    json.raw('}');
  } else {
    json.null();
  }
  json.raw(",\"partly_unsent\":");
  json.boolean(message.partly_unsent);
  json.raw(",\"is_scheduled\":");
  json.boolean(message.is_scheduled);
  json.raw('}');
}

void to_json(Json& json, const ChatMessage& message) {
  std::string text;
  util::JsonWriter writer(text);
  write_message(writer, message);
  json = Json::parse(text);
}

std::string messages_json(const std::vector<ChatMessage>& list) {
  std::string out;
  // Most of a message's text is its fixed keys; one reservation keeps a long answer from being
  // copied as it grows.
  std::size_t estimate = 2;
  for (const auto& message : list) {
    estimate +=
        240 + message.guid.size() + (message.text ? message.text->size() : 0) + 160 * message.attachments.size();
  }
  out.reserve(estimate);
  util::JsonWriter json(out);
  json.raw('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) json.raw(',');
    write_message(json, list[i]);
  }
  json.raw(']');
  return out;
}

std::optional<GroupEvent> group_event_of(std::optional<std::int64_t> item_type,
                                         std::optional<std::int64_t> group_action_type,
                                         const std::optional<std::string>& member,
                                         const std::optional<std::string>& title,
                                         std::optional<std::int64_t> share_status) {
  if (!item_type) return std::nullopt;
  const std::int64_t action = group_action_type.value_or(0);
  GroupEvent event;
  switch (*item_type) {
    case 1:  // a member changes; other_handle names them
      if (action != 0 && action != 1) return std::nullopt;
      event.kind = action == 0 ? "added" : "removed";
      event.member = member;
      return event;
    case 2:  // the name changes; group_title holds the new one
      event.kind = "renamed";
      event.title = title;
      return event;
    case 3:  // the sender leaves, or changes or removes the group's photo
      if (action < 0 || action > 2) return std::nullopt;
      event.kind = action == 0 ? "left" : action == 1 ? "photo_changed" : "photo_removed";
      return event;
    case 4:  // the sender starts (share_status 0) or stops sharing their location
      event.kind = share_status.value_or(0) == 0 ? "location_started" : "location_stopped";
      return event;
    case 5:  // the sender kept an audio message, which would otherwise expire
      event.kind = "audio_kept";
      return event;
    case 6:
      event.kind = "shareplay";
      return event;
    default:
      return std::nullopt;
  }
}

std::string app_name_of(std::string_view bundle_id) {
  std::string_view id = bundle_id;
  if (const auto colon = id.rfind(':'); colon != std::string_view::npos) id = id.substr(colon + 1);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= id.size();) {
    const auto dot = std::min(id.find('.', start), id.size());
    if (dot > start) parts.push_back(id.substr(start, dot - start));
    start = dot + 1;
  }
  std::string_view name;
  while (!parts.empty() && name.empty()) {
    name = parts.back();
    parts.pop_back();
    for (const std::string_view suffix :
         {"MessagesExtension", "MessageExtension", "Extension", "BalloonProvider", "Provider", "Plugin"}) {
      if (name.ends_with(suffix)) {
        name.remove_suffix(suffix.size());
        break;
      }
    }
  }
  if (name.empty()) return std::string(bundle_id);
  std::string words;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool capital = c >= 'A' && c <= 'Z';
    const bool after_lower = i > 0 && name[i - 1] >= 'a' && name[i - 1] <= 'z';
    if (capital && after_lower) words += ' ';
    words += c;
  }
  return words;
}

std::optional<AppMessage> app_message_of(const std::optional<std::string>& bundle_id,
                                         const std::optional<std::string>& text,
                                         const std::optional<std::vector<std::uint8_t>>& payload) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBC";  // U+FFFC
  if (!bundle_id || bundle_id->empty()) return std::nullopt;
  if (text && !text->empty() && util::trim(*text) != replacement) return std::nullopt;
  AppMessage app{*bundle_id, app_name_of(*bundle_id), std::nullopt, std::nullopt};
  if (!payload) return app;
  auto read = read_app_payload(*payload);
  if (read.name) app.name = std::move(*read.name);
  if (read.text) {
    // The payload's own text already says what its caption and subcaption say.
    app.caption = std::move(read.text);
  } else if (read.caption) {
    app.caption = std::move(read.caption);
    app.subcaption = std::move(read.subcaption);
  } else {
    app.caption = std::move(read.subcaption);
  }
  return app;
}

std::string app_message_line(const AppMessage& app) {
  if (!app.caption) return app.name;
  std::string line = app.caption->starts_with(app.name) ? *app.caption : app.name + ": " + *app.caption;
  if (app.subcaption) line += " \u2013 " + *app.subcaption;
  return line;
}

std::string event_line(const ChatMessage& message) {
  if (!message.event) return {};
  const auto& event = *message.event;
  const std::string actor = message.is_from_me ? "You" : message.sender.value_or("Someone");
  const std::string member = event.member.value_or("someone");
  if (event.kind == "added") return actor + " added " + member;
  if (event.kind == "removed") return actor + " removed " + member;
  if (event.kind == "renamed") {
    return event.title ? actor + " named the conversation \u201c" + *event.title + "\u201d"
                       : actor + " removed the conversation name";
  }
  if (event.kind == "left") return actor + " left the conversation";
  if (event.kind == "photo_changed") return actor + " changed the group photo";
  if (event.kind == "photo_removed") return actor + " removed the group photo";
  if (event.kind == "location_started") return actor + " started sharing location";
  if (event.kind == "location_stopped") return actor + " stopped sharing location";
  if (event.kind == "audio_kept") return actor + " kept an audio message";
  if (event.kind == "shareplay") return actor + " started SharePlay";
  return {};
}

std::optional<std::string> searched_text(std::optional<std::string> text, const std::optional<std::string>& bundle_id,
                                         const std::optional<std::vector<std::uint8_t>>& payload) {
  if (const auto app = app_message_of(bundle_id, text, payload)) return app_message_line(*app);
  return text;
}

std::string exported_text(const ChatMessage& message) {
  if (message.event) return event_line(message);
  if (message.app) return app_message_line(*message.app);
  return message.text.value_or("");
}

SummaryParts summary_parts(std::span<const std::uint8_t> summary) {
  SummaryParts parts;
  auto document = backup::PlistDocument::parse(summary);
  if (!document) return parts;
  const auto root = document->root();
  parts.has_edit_history = root.get("ec").is_dict();
  const auto unsent = root.get("rp");
  std::unordered_set<std::uint64_t> retracted;
  for (std::size_t i = 0; i < unsent.array_size(); ++i) {
    if (const auto part = unsent.at(i).unsigned_integer()) retracted.insert(*part);
  }
  if (retracted.empty()) return parts;
  // `otr` names the parts "0", "1", … in order; a summary without it has only the parts unsent.
  const auto ranges = root.get("otr");
  std::size_t remaining = 0;
  for (std::uint64_t part = 0; ranges.is_dict() && !ranges.get(std::to_string(part)).is_null(); ++part) {
    if (!retracted.contains(part)) ++remaining;
  }
  parts.some_unsent = remaining > 0;
  parts.all_unsent = remaining == 0;
  return parts;
}

std::string reaction_target_guid(std::string_view guid) {
  if (guid.size() < 2) return std::string(guid);
  if (guid.starts_with("p:")) {
    const std::string_view rest = guid.substr(2);
    const auto slash = rest.find('/');
    return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
  }
  if (guid.size() == 2) return std::string(guid);
  if (guid.starts_with("bp:")) return std::string(guid.substr(3));
  return std::string(guid);
}

std::optional<Reaction> reaction_of(std::optional<std::int64_t> associated_type,
                                    const std::optional<std::string>& associated_guid,
                                    const std::optional<std::string>& associated_emoji) {
  if (!associated_type) return std::nullopt;
  const std::int64_t type = *associated_type;
  std::int64_t index = 0;
  if (type >= 2000 && type <= 2007) {
    index = type - 2000;
  } else if (type >= 3000 && type <= 3007) {
    index = type - 3000;
  } else {
    return std::nullopt;
  }
  Reaction reaction;
  reaction.kind = reaction_kinds[static_cast<std::size_t>(index)];
  reaction.is_removal = type >= 3000;
  if (reaction.kind == "emoji" && associated_emoji && !associated_emoji->empty()) reaction.emoji = associated_emoji;
  if (associated_guid) reaction.target_message_guid = reaction_target_guid(*associated_guid);
  return reaction;
}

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
  util::SqliteStatement attachments;  // driven: the whole conversation's; scan: one message's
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
  auto attachments = connection->prepare(
      driven ? attachments_statement(conversation)
             : std::string("SELECT a.filename, a.mime_type FROM attachment a\nJOIN message_attachment_join maj ON "
                           "maj.attachment_id = a.ROWID\nWHERE maj.message_id = ?1"));
  if (!attachments) return std::unexpected(attachments.error());
  return ConversationRead{std::move(*connection), *schema, id_text, unit, driven, std::move(*messages),
                          std::move(*attachments)};
}

// One row of a message statement with its types, or the error of the first column that cannot be
// read so.
std::expected<ChatMessage, std::string> message_of_row(const util::SqliteStatement& r, DateUnit unit, std::int64_t id,
                                                       std::int64_t& stored_date) {
  auto guid = read_text(r, 1);
  if (!guid) return std::unexpected(guid.error());
  auto text = read_optional_lossy_text(r, 2);
  if (!text) return std::unexpected(text.error());
  // The rich body is copied only when the text column holds no text, the one case that reads it;
  // its type is checked on every row all the same.
  std::optional<std::vector<std::uint8_t>> body;
  if (needs_body(*text) || r.column_type(3) != util::SqliteType::blob) {
    auto read_body = read_optional_blob(r, 3);
    if (!read_body) return std::unexpected(read_body.error());
    body = std::move(*read_body);
  }
  auto from_me = read_integer(r, 4);
  if (!from_me) return std::unexpected(from_me.error());
  auto date = read_integer(r, 5);
  if (!date) return std::unexpected(date.error());
  auto handle = read_optional_text(r, 6);
  if (!handle) return std::unexpected(handle.error());
  auto type = read_optional_integer(r, 7);
  if (!type) return std::unexpected(type.error());
  auto target = read_optional_text(r, 8);
  if (!target) return std::unexpected(target.error());
  // The summary is parsed only when it could tell of an edit or an unsent part.
  SummaryParts parts;
  if (!r.column_is_null(9)) {
    if (r.column_type(9) != util::SqliteType::blob) return std::unexpected(read_optional_blob(r, 9).error());
    auto summary = read_optional_blob(r, 9);
    if (!summary) return std::unexpected(summary.error());
    parts = summary_parts(**summary);
  }
  auto recoverable = read_integer(r, 10);
  if (!recoverable) return std::unexpected(recoverable.error());
  auto edited = read_optional_integer(r, 11);
  if (!edited) return std::unexpected(edited.error());
  auto emoji = read_optional_text(r, 12);
  if (!emoji) return std::unexpected(emoji.error());
  auto item_type = read_optional_integer(r, 13);
  if (!item_type) return std::unexpected(item_type.error());
  auto action_type = read_optional_integer(r, 14);
  if (!action_type) return std::unexpected(action_type.error());
  auto member = read_optional_text(r, 15);
  if (!member) return std::unexpected(member.error());
  auto title = read_optional_lossy_text(r, 16);
  if (!title) return std::unexpected(title.error());
  auto bundle_id = read_optional_text(r, 17);
  if (!bundle_id) return std::unexpected(bundle_id.error());
  std::optional<std::vector<std::uint8_t>> payload;
  if (*bundle_id) {
    auto read_payload = read_optional_blob(r, 18);
    if (!read_payload) return std::unexpected(read_payload.error());
    payload = std::move(*read_payload);
  }
  auto share_status = read_optional_integer(r, 19);
  if (!share_status) return std::unexpected(share_status.error());
  auto retracted = read_optional_integer(r, 20);
  if (!retracted) return std::unexpected(retracted.error());
  auto scheduled = read_integer(r, 21);
  if (!scheduled) return std::unexpected(scheduled.error());

  ChatMessage message;
  message.id = id;
  message.guid = std::move(*guid);
  message.text = message_text(*text, body);
  message.is_from_me = *from_me != 0;
  message.date_ms = sms_date_to_ms(*date, unit);
  if (!message.is_from_me) message.sender = std::move(*handle);
  message.reaction = reaction_of(*type, *target, *emoji);
  message.event = group_event_of(*item_type, *action_type, *member, *title, *share_status);
  // Phones put a summary on most rows, events included: only a retraction removes a message.
  // date_retracted alone does not say which parts went: a part that remains keeps the message.
  message.was_removed = !message.event && (parts.all_unsent || (*retracted && **retracted != 0 && !parts.some_unsent));
  message.partly_unsent = !message.event && !message.was_removed && parts.some_unsent;
  message.is_deleted = *recoverable != 0;
  // An unsend is stamped with date_edited too; without an edit history it is no edit.
  message.was_edited = *edited && **edited != 0 && !message.was_removed &&
                       (parts.has_edit_history || !(parts.some_unsent || parts.all_unsent));
  message.is_scheduled = *scheduled != 0;
  if (!message.event) message.app = app_message_of(*bundle_id, message.text, payload);
  if (message.event || message.app) message.text.reset();
  stored_date = *date;
  return message;
}

// Reads every message row of the conversation into one message at a time and hands it to
// `visit(message, stored date)`, which may take what it holds. The scan also attaches each
// message's attachments; the driven rows leave that to the caller, from the conversation's own
// attachment statement. A row that cannot be read with its types is left out with a line on
// standard error: one broken message does not hide the rest of the conversation.
template <typename Visit>
std::expected<void, std::string> read_message_rows(ConversationRead& read, backup::BackupFileFinder& files,
                                                   Visit&& visit) {
  std::unordered_set<std::int64_t> seen;
  while (true) {
    auto row = read.messages.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const util::SqliteStatement& r = read.messages;
    auto id = read_integer(r, 0);
    if (!id) return std::unexpected(id.error());
    // The scan may reach a message through a second chat or join table; the driven statement
    // names each message once.
    if (!read.driven && !seen.insert(*id).second) continue;
    std::int64_t stored_date = 0;
    auto message = message_of_row(r, read.unit, *id, stored_date);
    if (!message) {
      report_skipped_row("message", *id, message.error());
      continue;
    }
    if (!read.driven) {
      auto found = attachments_of(files, read.attachments, *id);
      if (!found) return std::unexpected(found.error());
      message->attachments = std::move(*found);
    }
    visit(*message, stored_date);
  }
  return {};
}

// The located attachments of one message of a driven read.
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
  auto rows_read = read_message_rows(*read, files, [&](ChatMessage& message, std::int64_t stored_date) {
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

  if (read->driven) {
    auto rows = conversation_attachments(read->attachments);
    if (!rows) return std::unexpected(rows.error());
    if (!rows->empty()) {
      for (auto& message : list) attach(files, *rows, message);
    }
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
    return read_message_rows(read, files, [&](ChatMessage& message, std::int64_t stored_date) {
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

// The newest `count` readable messages of a conversation of more: the newest ids are read, and
// where some of their rows cannot be read, the ones before them, until `count` are written or none
// is left. The window is so always the end of the whole list.
std::expected<std::string, std::string> newest_window(ConversationRead& read, backup::BackupFileFinder& files,
                                                      const std::vector<std::int64_t>& ids, std::size_t count) {
  WrittenConversation written;
  std::size_t end = ids.size();
  while (written.count() < count && end > 0) {
    const std::size_t begin = end - std::min(end, count - written.count());
    std::string list;
    for (std::size_t i = begin; i < end; ++i) {
      if (i > begin) list.push_back(',');
      list += std::to_string(ids[i]);
    }
    auto messages = read.connection.prepare(driven_statement(read.schema, read.chat_ids, list));
    if (!messages) return std::unexpected(messages.error());
    auto attachments = read.connection.prepare(attachments_statement(list));
    if (!attachments) return std::unexpected(attachments.error());
    read.messages = std::move(*messages);
    read.attachments = std::move(*attachments);
    if (auto rows = written.write_rows(read, files); !rows) return std::unexpected(rows.error());
    end = begin;
  }
  return std::move(written).text();
}

}  // namespace

std::expected<std::string, std::string> conversation_json(const backup::OpenBackup& backup, std::int64_t chat_id,
                                                          std::optional<std::size_t> newest) {
  auto read = open_conversation(backup, chat_id, MessagePlan::seek_by_chat);
  if (!read) return std::unexpected(read.error());
  if (!read->driven) {
    // The scan is the fallback of a database without chat indexes: its list, then its text.
    auto list = load_messages_with(backup, chat_id, MessagePlan::scan_messages);
    if (!list) return std::unexpected(list.error());
    if (newest && list->size() > *newest)
      list->erase(list->begin(), list->end() - static_cast<std::ptrdiff_t>(*newest));
    return messages_json(*list);
  }
  backup::BackupFileFinder files(backup);
  if (newest) {
    auto ids = ids_in_date_order(*read);
    if (!ids) return std::unexpected(ids.error());
    if (ids->size() > *newest) return newest_window(*read, files, *ids, *newest);
  }
  // The attachments first, so that each message is written whole as its row is read (ROWID order,
  // as the statement yields them); rows already in date order are then the answer as they stand.
  WrittenConversation written;
  if (auto rows = written.write_rows(*read, files); !rows) return std::unexpected(rows.error());
  return std::move(written).text();
}

}  // namespace vlm::messages
