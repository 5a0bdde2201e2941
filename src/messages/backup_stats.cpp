#include "messages/backup_stats.hpp"

#include "messages/backup_databases.hpp"
#include "messages/conversations.hpp"
#include "messages/sql_columns.hpp"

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

std::expected<BackupStats, std::string> compute_backup_stats(const backup::OpenBackup& backup) {
  auto conversations = load_conversations(backup);
  if (!conversations) return std::unexpected(conversations.error());
  BackupStats stats;
  stats.chat_count = conversations->size();

  auto connection = open_message_db(backup);
  if (!connection) return std::unexpected(connection.error());
  auto schema = probe_sms_schema(*connection);
  if (!schema) return std::unexpected(schema.error());
  const DateUnit unit = sms_date_unit(backup);

  const std::string in_chat = schema->has_recoverable_join
                                  ? "m.ROWID IN (SELECT message_id FROM chat_message_join UNION SELECT message_id FROM "
                                    "chat_recoverable_message_join)"
                                  : "m.ROWID IN (SELECT message_id FROM chat_message_join)";
  const std::string not_reaction =
      schema->has_associated_message_type
          ? std::string("(m.associated_message_type IS NULL OR m.associated_message_type NOT IN (") + reaction_types +
                "))"
          : std::string("1=1");
  auto messages = connection->prepare(
      "SELECT COUNT(*), MIN(CASE WHEN m.date != 0 THEN m.date END), MAX(CASE WHEN m.date != 0 THEN m.date END) "
      "FROM message m WHERE " +
      in_chat + " AND " + not_reaction);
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

  auto attachments = connection->prepare(
      "SELECT COUNT(*) FROM attachment a JOIN message_attachment_join maj ON maj.attachment_id = a.ROWID WHERE "
      "a.filename IS NULL OR a.filename NOT LIKE '%.pluginPayloadAttachment'");
  if (!attachments) return std::unexpected(attachments.error());
  auto attachment_row = attachments->step();
  if (!attachment_row) return std::unexpected(attachment_row.error());
  if (!*attachment_row) return std::unexpected(std::string("Query returned no rows"));
  auto links = read_integer(*attachments, 0);
  if (!links) return std::unexpected(links.error());

  stats.message_count = *count;
  stats.attachment_count = *links;
  stats.earliest_ms = sms_date_to_ms(*earliest, unit);
  stats.latest_ms = sms_date_to_ms(*latest, unit);
  return stats;
}

}  // namespace vlm::messages
