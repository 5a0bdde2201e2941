#include "messages/conversations.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "messages/backup_databases.hpp"
#include "messages/message_kinds.hpp"
#include "messages/sql_columns.hpp"
#include "messages/typedstream.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"

namespace vlm::messages {

namespace {

constexpr const char* participants_sql =
    "SELECT h.id FROM handle h JOIN chat_handle_join chj ON chj.handle_id = h.ROWID WHERE chj.chat_id = ?1";

using CountMap = std::unordered_map<std::int64_t, std::int64_t>;

// The result columns of the chats statement (`chat_rows_sql`), in its SELECT order.
namespace chat_column {
enum Index : int { rowid, guid, display_name, style, last_date };
}  // namespace chat_column

struct ChatRow {
  std::int64_t id = 0;
  std::string guid;
  std::optional<std::string> display_name;
  bool is_group = false;
  std::optional<std::int64_t> last_date;
  std::vector<std::string> members;  // query order
  std::vector<std::string> sorted_members;
};

// What the recoverable and live joins hold for one conversation, summed over its chats.
struct Tally {
  std::int64_t deleted = 0;
  bool live = false;

  void add(const CountMap& recoverable, const CountMap& live_counts, std::int64_t chat) {
    if (const auto found = recoverable.find(chat); found != recoverable.end()) deleted += found->second;
    if (const auto found = live_counts.find(chat); found != live_counts.end() && found->second > 0) live = true;
  }
};

// The statement kept in `slot`, prepared there on first use.
std::expected<util::SqliteStatement*, std::string> prepared(const util::SqliteConnection& connection,
                                                            std::optional<util::SqliteStatement>& slot,
                                                            std::string_view sql) {
  if (!slot) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    slot = std::move(*statement);
  }
  return &*slot;
}

std::expected<std::vector<std::string>, std::string> read_participants(util::SqliteStatement& statement,
                                                                       std::int64_t chat_id) {
  statement.reset();
  if (auto bound = statement.bind_int64(1, chat_id); !bound) return std::unexpected(bound.error());
  std::vector<std::string> participants;
  while (true) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = read_text(statement, 0);
    if (!id) return std::unexpected(id.error());
    participants.push_back(std::move(*id));
  }
  return participants;
}

std::expected<CountMap, std::string> counts(const util::SqliteConnection& connection, const char* sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  CountMap map;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto chat = read_integer(*statement, 0);
    if (!chat) return std::unexpected(chat.error());
    auto count = read_integer(*statement, 1);
    if (!count) return std::unexpected(count.error());
    map[*chat] = *count;
  }
  return map;
}

// The newest live message of the chat (an event is a line of its own, not a message; a message
// waiting to be sent later is not sent yet): its text, or the text of its rich body, or an app
// message's line. Any failure is no preview.
std::optional<std::string> preview(util::SqliteStatement& statement, std::int64_t chat_id) {
  statement.reset();
  if (!statement.bind_int64(1, chat_id)) return std::nullopt;
  auto row = statement.step();
  if (!row || !*row) return std::nullopt;
  auto text = read_optional_lossy_text(statement, 0);
  auto body = read_optional_blob(statement, 1);
  auto bundle_id = read_optional_text(statement, 3);
  auto payload = read_optional_blob(statement, 4);
  if (!text || !body || !bundle_id || !payload) return std::nullopt;
  // An app message shows its app and caption, as in the conversation.
  auto shown = searched_text(message_text(*text, *body), *bundle_id, *payload);
  // A sticker has no text of its own (at most the object replacement character).
  const bool textless = !shown || util::trim(*shown).empty() || util::trim(*shown) == "\xEF\xBF\xBC";
  if (textless && statement.column_int64(2) != 0) return std::string("Sticker");
  return shown;
}

std::string participant_key(const std::vector<std::string>& participants) {
  std::string key;
  for (std::size_t i = 0; i < participants.size(); ++i) {
    if (i > 0) key += '\x1F';
    key += participants[i];
  }
  return key;
}

// The chats statement of the list and the count; its result columns are those of `chat_column`.
std::string chat_rows_sql(const SmsSchema& schema) {
  return "SELECT c.ROWID, c.guid, c.display_name, c.style, " + chat_last_date_expression(schema) + " FROM chat c";
}

// The newest live message of a chat for its preview. Without chat_message_join.message_date the
// newest live message is the one with the newest own date. A sticker: the sticker tapback (2007),
// or a message whose attachment is a sticker.
std::expected<util::SqliteStatement, std::string> prepare_previews(const util::SqliteConnection& connection,
                                                                   const SmsSchema& schema) {
  bool has_sticker_flag = false;
  if (auto flag = connection.prepare("SELECT 1 FROM pragma_table_info('attachment') WHERE name = 'is_sticker'")) {
    const auto found = flag->step();
    has_sticker_flag = found && *found;
  }
  const std::string sticker =
      std::string(schema.has_associated_message_type ? "m.associated_message_type = 2007" : "0") +
      (has_sticker_flag ? " OR EXISTS (SELECT 1 FROM message_attachment_join maj JOIN attachment a ON a.ROWID = "
                          "maj.attachment_id WHERE maj.message_id = m.ROWID AND a.is_sticker = 1)"
                        : "");
  return connection.prepare(
      std::string("SELECT m.text, ") + (schema.has_attributed_body ? "m.attributedBody" : "NULL") + ", " + sticker +
      (schema.has_app_messages ? ", m.balloon_bundle_id, m.payload_data" : ", NULL, NULL") +
      " FROM message m JOIN chat_message_join cmj ON cmj.message_id = m.ROWID WHERE cmj.chat_id = ?1 AND NOT " +
      group_event_test(schema, "m.") + " AND NOT " + scheduled_test(schema, "m.") + " ORDER BY " +
      (schema.has_join_message_date ? "cmj.message_date" : "m.date") + " DESC LIMIT 1");
}

// The recoverable and live message counts by chat; the live ones are read only when some chat has
// recoverable messages, and both stay empty without the recoverable join.
struct DeletionCounts {
  CountMap recoverable;
  CountMap live;
};

std::expected<DeletionCounts, std::string> deletion_counts(const util::SqliteConnection& connection,
                                                           const SmsSchema& schema) {
  DeletionCounts found;
  if (!schema.has_recoverable_join) return found;
  auto counted = counts(connection, "SELECT chat_id, COUNT(*) FROM chat_recoverable_message_join GROUP BY chat_id");
  if (!counted) return std::unexpected(counted.error());
  found.recoverable = std::move(*counted);
  if (found.recoverable.empty()) return found;
  auto live_counted = counts(connection, "SELECT chat_id, COUNT(*) FROM chat_message_join GROUP BY chat_id");
  if (!live_counted) return std::unexpected(live_counted.error());
  found.live = std::move(*live_counted);
  return found;
}

// The current row of the chats statement, without its members.
std::expected<ChatRow, std::string> read_chat_row(const util::SqliteStatement& chats) {
  auto id = read_integer(chats, chat_column::rowid);
  if (!id) return std::unexpected(id.error());
  auto guid = read_text(chats, chat_column::guid);
  if (!guid) return std::unexpected(guid.error());
  auto display_name = read_optional_lossy_text(chats, chat_column::display_name);
  if (!display_name) return std::unexpected(display_name.error());
  auto style = read_integer(chats, chat_column::style);
  if (!style) return std::unexpected(style.error());
  auto last_date = read_optional_integer(chats, chat_column::last_date);
  if (!last_date) return std::unexpected(last_date.error());
  return ChatRow{*id, std::move(*guid), std::move(*display_name), *style == group_chat_style, *last_date, {}, {}};
}

// Every chat is read first: the chats of one conversation are found among these rows by their
// sorted handles, which spares a lookup of the conversation's chats for every listed chat. A chat
// without any message is kept only when some chat has recoverable messages, for the counts it may add.
std::expected<std::vector<ChatRow>, std::string> read_chat_rows(util::SqliteStatement& chats,
                                                                util::SqliteStatement& participants,
                                                                bool keep_undated) {
  std::vector<ChatRow> rows;
  while (true) {
    auto row = chats.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto chat = read_chat_row(chats);
    if (!chat) return std::unexpected(chat.error());
    if (!chat->last_date && !keep_undated) continue;
    auto members = read_participants(participants, chat->id);
    if (!members) return std::unexpected(members.error());
    chat->members = std::move(*members);
    chat->sorted_members = chat->members;
    std::sort(chat->sorted_members.begin(), chat->sorted_members.end());
    rows.push_back(std::move(*chat));
  }
  return rows;
}

// A one-to-one chat with handles shares its conversation with every such chat of the same handles.
bool merges(const ChatRow& chat) { return !chat.is_group && !chat.members.empty(); }

// The deleted count and live messages of each merged conversation, by its sorted handles.
std::map<std::vector<std::string>, Tally> merged_tallies(const std::vector<ChatRow>& rows,
                                                         const DeletionCounts& counts) {
  std::map<std::vector<std::string>, Tally> tallies;
  if (counts.recoverable.empty()) return tallies;
  for (const auto& chat : rows) {
    if (merges(chat)) tallies[chat.sorted_members].add(counts.recoverable, counts.live, chat.id);
  }
  return tallies;
}

// The listed conversations, newest first: each dated chat, a merged conversation once under its
// newest chat.
std::vector<ConversationSummary> summaries_of(std::vector<ChatRow>& rows, const DeletionCounts& counts,
                                              util::SqliteStatement* previews, DateUnit unit) {
  auto tallies = merged_tallies(rows, counts);
  std::unordered_set<std::string> seen_keys;
  std::vector<ConversationSummary> list;
  for (auto& chat : rows) {
    if (!chat.last_date) continue;
    if (merges(chat) && !seen_keys.insert(participant_key(chat.sorted_members)).second) {
      continue;  // merged into a newer chat listed before
    }
    ConversationSummary summary;
    if (!counts.recoverable.empty()) {
      Tally tally;
      if (merges(chat)) {
        tally = tallies[chat.sorted_members];
      } else {
        tally.add(counts.recoverable, counts.live, chat.id);
      }
      summary.deleted_count = tally.deleted;
      summary.has_live_messages = tally.live;
    }
    summary.id = chat.id;
    summary.guid = std::move(chat.guid);
    summary.display_name = std::move(chat.display_name);
    summary.is_group = chat.is_group;
    summary.participants = std::move(chat.members);
    summary.last_message_date_ms = sms_date_to_ms(chat.last_date, unit);
    if (previews != nullptr) summary.last_message_preview = preview(*previews, chat.id);
    list.push_back(std::move(summary));
  }
  return list;
}

}  // namespace

void to_json(Json& json, const ConversationSummary& summary) {
  json = Json{{"id", summary.id},
              {"guid", summary.guid},
              {"display_name", summary.display_name},
              {"is_group", summary.is_group},
              {"participants", summary.participants},
              {"last_message_date_ms", summary.last_message_date_ms},
              {"last_message_preview", summary.last_message_preview},
              {"deleted_count", summary.deleted_count},
              {"has_live_messages", summary.has_live_messages}};
}

std::string conversations_json(const std::vector<ConversationSummary>& list) {
  std::string out;
  out.reserve(2 + 300 * list.size());
  util::JsonWriter json(out);
  json.raw('[');
  bool first = true;
  for (const auto& summary : list) {
    json.raw(first ? std::string_view("{\"id\":") : std::string_view(",{\"id\":"));
    first = false;
    json.integer(summary.id);
    json.raw(",\"guid\":");
    json.string(summary.guid);
    json.raw(",\"display_name\":");
    json.string_or_null(summary.display_name);
    json.raw(",\"is_group\":");
    json.boolean(summary.is_group);
    json.raw(",\"participants\":[");
    for (std::size_t i = 0; i < summary.participants.size(); ++i) {
      if (i > 0) json.raw(',');
      json.string(summary.participants[i]);
    }
    json.raw("],\"last_message_date_ms\":");
    json.integer_or_null(summary.last_message_date_ms);
    json.raw(",\"last_message_preview\":");
    json.string_or_null(summary.last_message_preview);
    json.raw(",\"deleted_count\":");
    json.integer(summary.deleted_count);
    json.raw(",\"has_live_messages\":");
    json.boolean(summary.has_live_messages);
    json.raw('}');
  }
  json.raw(']');
  return out;
}

std::string chat_last_date_expression(const SmsSchema& schema) {
  // Without chat_message_join.message_date (iOS 10 and older) a live message is dated by its own date.
  const std::string live =
      schema.has_join_message_date
          ? "(SELECT MAX(cmj.message_date) FROM chat_message_join cmj WHERE cmj.chat_id = c.ROWID)"
          : "(SELECT MAX(lm.date) FROM chat_message_join cmj JOIN message lm ON lm.ROWID = cmj.message_id "
            "WHERE cmj.chat_id = c.ROWID)";
  if (!schema.has_recoverable_join) return live;
  return "COALESCE( " + live +
         ", (SELECT MAX(m.date) FROM chat_recoverable_message_join crmj JOIN message m ON m.ROWID = crmj.message_id "
         "WHERE crmj.chat_id = c.ROWID) )";
}

std::expected<std::vector<std::string>, std::string> chat_participants(const util::SqliteConnection& connection,
                                                                       std::int64_t chat_id) {
  return ConversationChatFinder(connection).sorted_participants(chat_id);
}

std::expected<std::vector<std::int64_t>, std::string> conversation_chat_ids(const util::SqliteConnection& connection,
                                                                            std::int64_t chat_id) {
  return ConversationChatFinder(connection).chat_ids(chat_id);
}

std::expected<std::vector<std::string>, std::string> ConversationChatFinder::sorted_participants(std::int64_t chat_id) {
  auto statement = prepared(connection_, participants_, participants_sql);
  if (!statement) return std::unexpected(statement.error());
  auto participants = read_participants(**statement, chat_id);
  if (!participants) return participants;
  std::sort(participants->begin(), participants->end());
  return participants;
}

std::expected<std::vector<std::int64_t>, std::string> ConversationChatFinder::chat_ids(std::int64_t chat_id) {
  auto style_query = prepared(connection_, style_, "SELECT style FROM chat WHERE ROWID = ?1");
  if (!style_query) return std::unexpected(style_query.error());
  util::SqliteStatement& styles = **style_query;
  styles.reset();
  if (auto bound = styles.bind_int64(1, chat_id); !bound) return std::unexpected(bound.error());
  auto row = styles.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("Query returned no rows"));
  auto style = read_integer(styles, 0);
  if (!style) return std::unexpected(style.error());
  if (*style == group_chat_style) return std::vector<std::int64_t>{chat_id};

  auto own = sorted_participants(chat_id);
  if (!own) return std::unexpected(own.error());
  if (own->empty()) return std::vector<std::int64_t>{chat_id};

  auto candidates_query = prepared(
      connection_, candidates_,
      "SELECT DISTINCT c.ROWID FROM chat c JOIN chat_handle_join chj ON chj.chat_id = c.ROWID JOIN handle h ON "
      "h.ROWID = chj.handle_id WHERE c.style != 43 AND h.id = ?1");
  if (!candidates_query) return std::unexpected(candidates_query.error());
  util::SqliteStatement& candidate_rows = **candidates_query;
  candidate_rows.reset();
  if (auto bound = candidate_rows.bind_text(1, own->front()); !bound) return std::unexpected(bound.error());
  std::vector<std::int64_t> candidates;
  while (true) {
    auto next = candidate_rows.step();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    auto id = read_integer(candidate_rows, 0);
    if (!id) return std::unexpected(id.error());
    candidates.push_back(*id);
  }

  std::vector<std::int64_t> ids;
  for (const auto candidate : candidates) {
    auto theirs = sorted_participants(candidate);
    if (!theirs) return std::unexpected(theirs.error());
    if (*theirs == *own) ids.push_back(candidate);
  }
  if (std::find(ids.begin(), ids.end(), chat_id) == ids.end()) ids.push_back(chat_id);
  return ids;
}

std::expected<std::vector<ConversationSummary>, std::string> load_conversations(const backup::OpenBackup& backup) {
  auto connection = open_message_db(backup);
  if (!connection) return std::unexpected(connection.error());
  auto schema = probe_sms_schema(*connection);
  if (!schema) return std::unexpected(schema.error());
  const DateUnit unit = sms_date_unit(backup);

  // Newest first by the fifth column, `chat_column::last_date`.
  auto chats = connection->prepare(chat_rows_sql(*schema) + " ORDER BY 5 DESC");
  if (!chats) return std::unexpected(chats.error());
  auto participants = connection->prepare(participants_sql);
  if (!participants) return std::unexpected(participants.error());
  // A preview statement that cannot be prepared only leaves every entry without its preview.
  auto previews = prepare_previews(*connection, *schema);
  auto counts = deletion_counts(*connection, *schema);
  if (!counts) return std::unexpected(counts.error());
  auto rows = read_chat_rows(*chats, *participants, !counts->recoverable.empty());
  if (!rows) return std::unexpected(rows.error());
  return summaries_of(*rows, *counts, previews ? &*previews : nullptr, unit);
}

std::expected<std::uint64_t, std::string> count_conversations(const util::SqliteConnection& connection,
                                                              const SmsSchema& schema) {
  auto chats = connection.prepare(chat_rows_sql(schema));
  if (!chats) return std::unexpected(chats.error());
  // Dated chats: whether each is a group. Only these are listed, so only their handles are read.
  std::unordered_map<std::int64_t, bool> dated;
  while (true) {
    auto row = chats->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto chat = read_chat_row(*chats);
    if (!chat) return std::unexpected(chat.error());
    if (chat->last_date) dated.emplace(chat->id, chat->is_group);
  }

  auto handles =
      connection.prepare("SELECT chj.chat_id, h.id FROM handle h JOIN chat_handle_join chj ON chj.handle_id = h.ROWID");
  if (!handles) return std::unexpected(handles.error());
  std::unordered_map<std::int64_t, std::vector<std::string>> members;
  while (true) {
    auto row = handles->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const auto chat = handles->int64_if_integer(0);
    if (!chat || !dated.contains(*chat)) continue;
    auto handle = read_text(*handles, 1);
    if (!handle) return std::unexpected(handle.error());
    members[*chat].push_back(std::move(*handle));
  }

  // A one-to-one chat with handles is listed once per set of handles; every other dated chat once.
  std::uint64_t count = 0;
  std::unordered_set<std::string> keys;
  for (const auto& [chat, is_group] : dated) {
    auto found = members.find(chat);
    if (is_group || found == members.end()) {
      ++count;
      continue;
    }
    std::sort(found->second.begin(), found->second.end());
    if (keys.insert(participant_key(found->second)).second) ++count;
  }
  return count;
}

}  // namespace vlm::messages
