#include "messages/message_list.hpp"

#include <array>
#include <filesystem>
#include <unordered_set>

#include "messages/backup_databases.hpp"
#include "messages/conversations.hpp"
#include "messages/sql_columns.hpp"
#include "messages/typedstream.hpp"
#include "util/text.hpp"

namespace vlm::messages {

namespace {

constexpr std::array<const char*, 8> reaction_kinds = {"loved",      "liked",      "disliked", "laughed",
                                                       "emphasized", "questioned", "emoji",    "sticker"};
constexpr std::string_view plugin_payload_suffix = ".pluginPayloadAttachment";

std::string message_statement(const SmsSchema& schema, const std::string& ids) {
  const auto column = [](bool present, const char* name) { return present ? std::string(name) : std::string("NULL"); };
  std::string sql = "SELECT m.ROWID, m.guid, m.text, " + column(schema.has_attributed_body, "m.attributedBody") +
                    ", m.is_from_me, m.date,\n";
  sql += "h.id, " + column(schema.has_associated_message_type, "m.associated_message_type") + ", " +
         column(schema.has_associated_message_guid, "m.associated_message_guid") + ", " +
         column(schema.has_message_summary_info, "m.message_summary_info") + ", " +
         (schema.has_recoverable_join ? "CASE WHEN crmj.message_id IS NOT NULL THEN 1 ELSE 0 END" : "0") + ", " +
         column(schema.has_date_edited, "m.date_edited") + ", " +
         column(schema.has_associated_message_emoji, "m.associated_message_emoji") + "\n";
  sql += "FROM message m\n";
  sql += "LEFT JOIN chat_message_join cmj ON cmj.message_id = m.ROWID AND cmj.chat_id IN (" + ids + ")\n";
  if (schema.has_recoverable_join) {
    sql +=
        "LEFT JOIN chat_recoverable_message_join crmj ON crmj.message_id = m.ROWID AND crmj.chat_id IN (" + ids + ")\n";
  }
  sql += "LEFT JOIN handle h ON h.ROWID = m.handle_id\n";
  sql += "WHERE cmj.chat_id IS NOT NULL ";
  if (schema.has_recoverable_join) sql += "OR crmj.chat_id IS NOT NULL";
  sql += "\nORDER BY m.date ASC";
  return sql;
}

std::expected<std::vector<MessageAttachment>, std::string> attachments_of(const backup::OpenBackup& backup,
                                                                          util::SqliteStatement& statement,
                                                                          std::int64_t message_id) {
  statement.reset();
  if (auto bound = statement.bind_int64(1, message_id); !bound) return std::unexpected(bound.error());
  std::vector<MessageAttachment> list;
  while (true) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto filename = read_optional_text(statement, 0);
    if (!filename) return std::unexpected(filename.error());
    auto mime_type = read_optional_text(statement, 1);
    if (!mime_type) return std::unexpected(mime_type.error());
    if (*filename && filename->value().ends_with(plugin_payload_suffix)) continue;  // case matters here

    MessageAttachment attachment{std::move(*filename), std::move(*mime_type), std::nullopt, std::nullopt};
    if (attachment.filename) {
      if (const auto file = backup::find_attachment_file(backup, *attachment.filename)) {
        attachment.path = util::utf8_lossy(file->string());
        std::error_code error;
        const auto size = std::filesystem::file_size(*file, error);
        if (!error) attachment.total_bytes = static_cast<std::int64_t>(size);
      }
    }
    list.push_back(std::move(attachment));
  }
  return list;
}

}  // namespace

void to_json(Json& json, const Reaction& reaction) {
  json = Json{{"kind", reaction.kind},
              {"emoji", reaction.emoji},
              {"is_removal", reaction.is_removal},
              {"target_message_guid", reaction.target_message_guid}};
}

void to_json(Json& json, const MessageAttachment& attachment) {
  json = Json{{"filename", attachment.filename},
              {"mime_type", attachment.mime_type},
              {"path", attachment.path},
              {"total_bytes", attachment.total_bytes}};
}

void to_json(Json& json, const ChatMessage& message) {
  json = Json{{"id", message.id},
              {"guid", message.guid},
              {"text", message.text},
              {"is_from_me", message.is_from_me},
              {"date_ms", message.date_ms},
              {"sender", message.sender},
              {"reaction", message.reaction},
              {"attachments", message.attachments},
              {"was_removed", message.was_removed},
              {"is_deleted", message.is_deleted},
              {"was_edited", message.was_edited}};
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
  auto connection = open_message_db(backup);
  if (!connection) return std::unexpected(connection.error());
  auto schema = probe_sms_schema(*connection);
  if (!schema) return std::unexpected(schema.error());
  const DateUnit unit = sms_date_unit(backup);
  auto ids = conversation_chat_ids(*connection, chat_id);
  if (!ids) return std::unexpected(ids.error());

  auto messages = connection->prepare(message_statement(*schema, id_list(*ids)));
  if (!messages) return std::unexpected(messages.error());
  auto attachments = connection->prepare(
      "SELECT a.filename, a.mime_type FROM attachment a\nJOIN message_attachment_join maj ON maj.attachment_id = "
      "a.ROWID\nWHERE maj.message_id = ?1");
  if (!attachments) return std::unexpected(attachments.error());

  std::unordered_set<std::int64_t> seen;
  std::vector<ChatMessage> list;
  while (true) {
    auto row = messages->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const util::SqliteStatement& r = *messages;
    auto id = read_integer(r, 0);
    if (!id) return std::unexpected(id.error());
    auto guid = read_text(r, 1);
    if (!guid) return std::unexpected(guid.error());
    auto text = read_optional_text(r, 2);
    if (!text) return std::unexpected(text.error());
    auto body = read_optional_blob(r, 3);
    if (!body) return std::unexpected(body.error());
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
    auto summary = read_optional_blob(r, 9);
    if (!summary) return std::unexpected(summary.error());
    auto recoverable = read_integer(r, 10);
    if (!recoverable) return std::unexpected(recoverable.error());
    auto edited = read_optional_integer(r, 11);
    if (!edited) return std::unexpected(edited.error());
    auto emoji = read_optional_text(r, 12);
    if (!emoji) return std::unexpected(emoji.error());

    if (!seen.insert(*id).second) continue;  // reached through a second chat or join table

    ChatMessage message;
    message.id = *id;
    message.guid = std::move(*guid);
    message.text = message_text(*text, *body);
    message.is_from_me = *from_me != 0;
    message.date_ms = sms_date_to_ms(*date, unit);
    if (!message.is_from_me) message.sender = std::move(*handle);
    message.reaction = reaction_of(*type, *target, *emoji);
    auto found = attachments_of(backup, *attachments, *id);
    if (!found) return std::unexpected(found.error());
    message.attachments = std::move(*found);
    message.was_removed = !*text && !*body && summary->has_value();
    message.is_deleted = *recoverable != 0;
    message.was_edited = *edited && **edited != 0;
    list.push_back(std::move(message));
  }
  return list;
}

}  // namespace vlm::messages
