// The readers as they were first written, kept as the reference that the equivalence suites and
// the benchmarks compare the readers against: the messages of a conversation driven from the message
// table, the search that tests and sorts every candidate, and the figures built from the whole
// conversation list.

#include "reference_readers.hpp"

#include <algorithm>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include "messages/backup_databases.hpp"
#include "messages/conversations.hpp"
#include "messages/search_index.hpp"
#include "messages/search_text.hpp"
#include "messages/sms_schema.hpp"
#include "messages/sql_columns.hpp"
#include "messages/typedstream.hpp"
#include "util/text.hpp"
#include "util/unicode_text.hpp"

namespace vlm::messages::reference {

namespace {

// The search rule written plainly: NFKC with full case folding; decomposed, the nonspacing marks of
// the shared combining set, Arabic and Hebrew taken out (the kana sound marks kept), composed again;
// then the phone's apostrophes and quotes as a keyboard types them.
std::string reference_fold(const std::string& text) {
  // Searching resumes after the inserted text, not at its start, so a replacement is never scanned
  // again. `from` must not be empty: an empty string is found at every position and the loop would
  // not end.
  const auto swap_all = [](std::string value, const std::string& from, const std::string& to) {
    for (std::size_t at = value.find(from); at != std::string::npos; at = value.find(from, at + to.size())) {
      value = value.substr(0, at) + to + value.substr(at + from.size());
    }
    return value;
  };
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString folded =
      icu::Normalizer2::getNFKCCasefoldInstance(status)->normalize(icu::UnicodeString::fromUTF8(text), status);
  // Decomposing splits a letter from its marks so that each mark can be tested alone: U+00E9
  // becomes U+0065 and U+0301, the mark is dropped below, and "é" ends up as plain "e".
  const icu::UnicodeString decomposed = icu::Normalizer2::getNFDInstance(status)->normalize(folded, status);
  icu::UnicodeString kept;
  // moveIndex32 steps by whole code points, so a character stored as a surrogate pair is read once
  // and never cut in half.
  for (std::int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
    const UChar32 c = decomposed.char32At(i);
    const UScriptCode script = uscript_getScript(c, &status);
    // The two code points are named because their script is Inherited too, so the script test
    // alone would drop them and fold が to か. Nonspacing marks of other scripts, such as the
    // Devanagari vowel sign U+0941, stay because they belong to the spelling.
    const bool dropped = u_charType(c) == U_NON_SPACING_MARK && c != 0x3099 && c != 0x309A &&
                         (script == USCRIPT_INHERITED || script == USCRIPT_ARABIC || script == USCRIPT_HEBREW);
    if (!dropped) kept.append(c);
  }
  std::string out;
  // Composing again joins what the decomposition split but the loop kept: Hangul syllables, kana
  // with their sound marks, and letters of scripts whose marks stay.
  icu::Normalizer2::getNFCInstance(status)->normalize(kept, status).toUTF8String(out);
  for (const char* mark : {"\u2019", "\u2018", "\u02BC"}) out = swap_all(out, mark, "'");
  for (const char* mark : {"\u201C", "\u201D"}) out = swap_all(out, mark, "\"");
  return out;
}

// --- the messages of a conversation ---

constexpr std::string_view plugin_payload_suffix = ".pluginPayloadAttachment";

// The statement always has thirteen result columns, 0 to 12, since a column the schema lacks is
// replaced by NULL; reference_load_messages reads them by number, so a change of order here must
// be made there too. `ids` is pasted in as SQL text and has to be a comma-separated list of
// integers.
std::string list_statement(const SmsSchema& schema, const std::string& ids) {
  const auto column = [](bool present, const char* name) { return present ? std::string(name) : std::string("NULL"); };
  std::string sql = "SELECT m.ROWID, m.guid, m.text, " + column(schema.has_attributed_body, "m.attributedBody") +
                    ", m.is_from_me, m.date,\n";
  // Column 10 is 1 when the recoverable join reaches the message, even if the ordinary chat join
  // reaches it as well, and a constant 0 when that table does not exist. It is never NULL, which
  // is why it is read as a plain integer.
  sql += "h.id, " + column(schema.has_associated_message_type, "m.associated_message_type") + ", " +
         column(schema.has_associated_message_guid, "m.associated_message_guid") + ", " +
         column(schema.has_message_summary_info, "m.message_summary_info") + ", " +
         (schema.has_recoverable_join ? "CASE WHEN crmj.message_id IS NOT NULL THEN 1 ELSE 0 END" : "0") + ", " +
         column(schema.has_date_edited, "m.date_edited") + ", " +
         column(schema.has_associated_message_emoji, "m.associated_message_emoji") + "\n";
  sql += "FROM message m\n";
  // The chat test sits in the ON clause so that a message found through only one of the two join
  // tables keeps its row; the WHERE clause then asks for a match in either. A message linked to
  // two of the chats comes out twice, and the caller drops the repeat.
  sql += "LEFT JOIN chat_message_join cmj ON cmj.message_id = m.ROWID AND cmj.chat_id IN (" + ids + ")\n";
  if (schema.has_recoverable_join) {
    sql +=
        "LEFT JOIN chat_recoverable_message_join crmj ON crmj.message_id = m.ROWID AND crmj.chat_id IN (" + ids + ")\n";
  }
  sql += "LEFT JOIN handle h ON h.ROWID = m.handle_id\n";
  sql += "WHERE cmj.chat_id IS NOT NULL ";
  if (schema.has_recoverable_join) sql += "OR crmj.chat_id IS NOT NULL";
  // Messages with the same stored date have no fixed order among themselves, since there is no
  // second sort key.
  sql += "\nORDER BY m.date ASC";
  return sql;
}

// Runs the caller's prepared attachment statement for one message and collects its rows, in
// whatever order SQLite returns them. A message without attachments gives an empty list, not an
// error.
std::expected<std::vector<MessageAttachment>, std::string> attachments_of(const backup::OpenBackup& backup,
                                                                          util::SqliteStatement& statement,
                                                                          std::int64_t message_id) {
  // The statement was left stepped by the previous message, and SQLite refuses to bind a parameter
  // until it is reset.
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
    // A row without a filename does not match the suffix and stays in the list.
    if (*filename && filename->value().ends_with(plugin_payload_suffix)) continue;  // case matters here

    // Path and size start empty and stay so when the backup holds no such file; the attachment is
    // listed anyway.
    MessageAttachment attachment{std::move(*filename), std::move(*mime_type), std::nullopt, std::nullopt};
    if (attachment.filename) {
      if (const auto file = backup::find_attachment_file(backup, *attachment.filename)) {
        attachment.path = util::utf8_lossy(file->string());
        std::error_code error;
        // This overload reports failure through `error` instead of throwing, so a file whose size
        // cannot be read keeps its path and only lacks total_bytes.
        const auto size = std::filesystem::file_size(*file, error);
        if (!error) attachment.total_bytes = static_cast<std::int64_t>(size);
      }
    }
    list.push_back(std::move(attachment));
  }
  return list;
}

// --- message search ---

constexpr std::string_view attachment_rows =
    "SELECT maj.message_id, a.mime_type, a.filename\n"
    "FROM message_attachment_join maj\n"
    "JOIN attachment a ON a.ROWID = maj.attachment_id";
// The DELETE empties a table left by an earlier fill on the same connection. As INTEGER PRIMARY
// KEY, `id` is the table's rowid, so the join finds a candidate by direct lookup.
constexpr std::string_view candidate_table =
    "CREATE TEMP TABLE IF NOT EXISTS _fts_hits (id INTEGER PRIMARY KEY);\n"
    "DELETE FROM _fts_hits;";
// OR IGNORE lets the same id come twice in the candidate list without breaking the primary key.
constexpr std::string_view insert_candidate = "INSERT OR IGNORE INTO _fts_hits (id) VALUES (?1)";

// Result columns of the message statement.
enum Column : int { rowid = 0, chat = 1, text = 2, body = 3, from_me = 4, date = 5, handle = 6, type = 7, deleted = 8 };

// The result columns must stay in the order of the Column enum, because row_hit reads them through
// it. Optional columns fall back to NULL or 0 so that the positions hold for every schema.
std::string search_statement(const SmsSchema& schema, bool with_candidates) {
  const bool recoverable = schema.has_recoverable_join;
  std::string sql = "SELECT m.ROWID, ";
  // The ordinary chat wins when both join tables know the message; the recoverable chat is taken
  // only when there is no other.
  sql += recoverable ? "COALESCE(cmj.chat_id, crmj.chat_id)" : "cmj.chat_id";
  sql += ", m.text, ";
  sql += schema.has_attributed_body ? "m.attributedBody" : "NULL";
  sql += ", m.is_from_me, m.date, h.id, ";
  sql += schema.has_associated_message_type ? "m.associated_message_type" : "NULL";
  sql += ", ";
  // A message counts as deleted here only if no ordinary chat holds it any more. This is narrower
  // than the flag in list_statement, which is set by any recoverable link within the conversation.
  sql += recoverable ? "(cmj.chat_id IS NULL AND crmj.chat_id IS NOT NULL)" : "0";
  sql += "\nFROM message m\n";
  // The inner join limits the scan to the candidates, so _fts_hits must be filled before the
  // statement runs.
  if (with_candidates) sql += "JOIN _fts_hits fh ON fh.id = m.ROWID\n";
  // No chat filter is applied in SQL: chat ids are first mapped to the listed chat and filtered
  // afterwards. A message linked to two chats gives two rows.
  sql += "LEFT JOIN chat_message_join cmj ON cmj.message_id = m.ROWID\n";
  if (recoverable) sql += "LEFT JOIN chat_recoverable_message_join crmj ON crmj.message_id = m.ROWID\n";
  sql += "LEFT JOIN handle h ON h.ROWID = m.handle_id\n";
  sql += recoverable ? "WHERE cmj.chat_id IS NOT NULL OR crmj.chat_id IS NOT NULL" : "WHERE cmj.chat_id IS NOT NULL";
  return sql;
}

// Both ranges include their ends, so 2007 is a reaction and 2008 is not; NULL is an ordinary
// message. The ranges name the same sixteen values as reaction_types, and the two have to change
// together.
bool is_reaction(std::optional<std::int64_t> type) {
  return type && ((*type >= 2000 && *type <= 2007) || (*type >= 3000 && *type <= 3007));
}

// Message ids with an attachment of the wanted kind, read once per search.
std::expected<void, std::string> read_attachment_messages(const util::SqliteConnection& db, ContentKind kind,
                                                          std::unordered_set<std::int64_t>& ids) {
  auto statement = db.prepare(attachment_rows);
  if (!statement) return std::unexpected(statement.error());
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = read_integer(*statement, 0);
    if (!id) return std::unexpected(id.error());
    auto mime_type = read_optional_text(*statement, 1);
    if (!mime_type) return std::unexpected(mime_type.error());
    auto filename = read_optional_text(*statement, 2);
    if (!filename) return std::unexpected(filename.error());
    // A message with several fitting attachments is inserted several times, which the set absorbs.
    // One fitting attachment is enough for the message to qualify.
    if (attachment_qualifies(kind, *mime_type, *filename)) ids.insert(*id);
  }
  return {};
}

// The inserts share one transaction (of the temporary database only; sms.db stays read-only), and
// the table's row count is recorded for the planner: without it SQLite takes the temporary table
// for as large as the message table and scans every message, looking each up among the candidates.
std::expected<void, std::string> fill_candidates(const util::SqliteConnection& db,
                                                 const std::vector<std::int64_t>& candidates) {
  if (auto created = db.exec(candidate_table); !created) return created;
  if (auto begun = db.exec("BEGIN;"); !begun) return begun;
  {
    // The inner block destroys the insert statement before COMMIT runs.
    auto insert = db.prepare(insert_candidate);
    if (!insert) return std::unexpected(insert.error());
    for (const auto id : candidates) {
      // One prepared insert serves every id, so it is reset before each new binding.
      insert->reset();
      if (auto bound = insert->bind_int64(1, id); !bound) return bound;
      if (auto done = insert->step(); !done) return std::unexpected(done.error());
    }
  }
  if (auto committed = db.exec("COMMIT;"); !committed) return committed;
  return db.exec("ANALYZE temp._fts_hits;");
}

// Holds references and a pointer to locals of the running search, so it must not outlive that
// call.
struct Filters {
  const SearchFilters& given;
  std::optional<ContentKind> kind;
  const std::unordered_set<std::int64_t>* with_attachment;  // null unless an attachment kind is asked
  DateUnit unit;
  // Must already be normalized, since row_hit folds only the message and not the query. An empty
  // query switches the text test off.
  const std::string& query;
};

// One row of the message statement through the row tests: a hit (chat id not yet mapped), none when
// the row is dropped, or the error of reading a column.
std::expected<std::optional<SearchHit>, std::string> row_hit(const util::SqliteStatement& row, const Filters& filters) {
  // Every column is read before the first test, so a value of the wrong type fails the whole
  // search even in a row that the filters would have dropped.
  auto rowid = read_integer(row, Column::rowid);
  if (!rowid) return std::unexpected(rowid.error());
  auto chat = read_optional_integer(row, Column::chat);
  if (!chat) return std::unexpected(chat.error());
  auto text = read_optional_text(row, Column::text);
  if (!text) return std::unexpected(text.error());
  // The rich body is copied only when the text column is NULL, the one case that reads it; its type
  // is checked on every row all the same.
  std::optional<std::vector<std::uint8_t>> rich_body;
  if (!*text || row.column_type(Column::body) != util::SqliteType::blob) {
    auto body = read_optional_blob(row, Column::body);
    if (!body) return std::unexpected(body.error());
    rich_body = std::move(*body);
  }
  auto from_me = read_integer(row, Column::from_me);
  if (!from_me) return std::unexpected(from_me.error());
  auto stored_date = read_integer(row, Column::date);
  if (!stored_date) return std::unexpected(stored_date.error());
  auto handle = read_optional_text(row, Column::handle);
  if (!handle) return std::unexpected(handle.error());
  auto type = read_optional_integer(row, Column::type);
  if (!type) return std::unexpected(type.error());
  auto deleted = read_integer(row, Column::deleted);
  if (!deleted) return std::unexpected(deleted.error());

  // An empty optional inside a successful result means "skip this row", which the caller keeps
  // apart from an error that ends the search.
  const std::optional<SearchHit> dropped;
  // The WHERE clause already asks for a chat; this test is what allows `**chat` to be read below
  // without another check.
  if (!*chat) return dropped;
  if (is_reaction(*type)) return dropped;
  if (*deleted != 0 && !filters.given.include_deleted) return dropped;
  if (filters.with_attachment != nullptr && !filters.with_attachment->contains(*rowid)) return dropped;

  const auto date_ms = sms_date_to_ms(*stored_date, filters.unit);
  // Both bounds are inclusive, so equal bounds still keep a message of exactly that millisecond. A
  // message without a date fails as soon as either bound is set.
  if (filters.given.from_ms && (!date_ms || *date_ms < *filters.given.from_ms)) return dropped;
  if (filters.given.to_ms && (!date_ms || *date_ms > *filters.given.to_ms)) return dropped;

  std::optional<std::string> message = message_text(*text, rich_body);
  // Links are looked for in the message text, which is why this kind needs no attachment set.
  if (filters.kind == ContentKind::links) {
    if (!message || !has_link(*message)) return dropped;
  } else if (!message) {
    // A message without text cannot hold a query, but without one it can still match by its
    // attachment, date or chat; it then becomes a hit with empty text.
    if (!filters.query.empty()) return dropped;
    message.emplace();
  }
  // Only the comparison uses the folded text; the hit below carries the message as it was written.
  if (!filters.query.empty() && reference_fold(*message).find(filters.query) == std::string::npos) {
    return dropped;
  }

  SearchHit hit;
  hit.chat_id = **chat;
  hit.message_id = *rowid;
  hit.text = std::move(*message);
  hit.date_ms = date_ms;
  hit.is_from_me = *from_me != 0;
  if (!hit.is_from_me) hit.sender = std::move(*handle);
  return std::optional<SearchHit>(std::move(hit));
}

// The chat under which the conversation list shows the conversation of `chat_id`: of its chats, the
// one with the greatest last date as stored (NULL lowest, the earlier id on ties). The finder and
// `dates`, the statement that dates one chat, are kept for the whole search.
std::expected<std::int64_t, std::string> listed_chat(const util::SqliteConnection& db, const SmsSchema& schema,
                                                     ConversationChatFinder& finder,
                                                     std::optional<util::SqliteStatement>& dates,
                                                     std::int64_t chat_id) {
  auto chats = finder.chat_ids(chat_id);
  if (!chats) return std::unexpected(chats.error());
  // A conversation of one chat needs no comparison, so its dates are not queried.
  if (chats->size() < 2) return chat_id;
  // Prepared at the first conversation with several chats and handed back through the reference,
  // so later calls reuse it and a search without such conversations never prepares it.
  if (!dates) {
    auto prepared = db.prepare("SELECT " + chat_last_date_expression(schema) + " FROM chat c WHERE c.ROWID = ?1");
    if (!prepared) return std::unexpected(prepared.error());
    dates = std::move(*prepared);
  }
  std::optional<std::int64_t> best_chat;
  std::optional<std::int64_t> best_date;
  for (const auto id : *chats) {
    dates->reset();
    if (auto bound = dates->bind_int64(1, id); !bound) return std::unexpected(bound.error());
    auto row = dates->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("Query returned no rows"));
    auto date = read_optional_integer(*dates, 0);
    if (!date) return std::unexpected(date.error());
    // The strict comparison keeps the first of equal dates, and a NULL date never wins. Chats 3, 5
    // and 8 with dates NULL, 50 and 50 give chat 5.
    if (*date && (!best_date || **date > *best_date)) {
      best_date = *date;
      best_chat = id;
    }
  }
  // When every chat has a NULL date nothing was picked, and the chat asked for stands for itself.
  return best_chat.value_or(chat_id);
}

// --- backup figures ---

constexpr const char* reaction_types =
    "2000,2001,2002,2003,2004,2005,2006,2007,3000,3001,3002,3003,3004,3005,3006,3007";

}  // namespace

// Widens the chat id to all chats of its conversation, walks their messages in date order and runs
// a second statement for the attachments of each. The first error of any step ends the load, and
// no partial list is returned.
std::expected<std::vector<ChatMessage>, std::string> reference_load_messages(const backup::OpenBackup& backup,
                                                                             std::int64_t chat_id) {
  auto connection = open_message_db(backup);
  if (!connection) return std::unexpected(connection.error());
  auto schema = probe_sms_schema(*connection);
  if (!schema) return std::unexpected(schema.error());
  const DateUnit unit = sms_date_unit(backup);
  auto ids = conversation_chat_ids(*connection, chat_id);
  if (!ids) return std::unexpected(ids.error());

  auto messages = connection->prepare(list_statement(*schema, id_list(*ids)));
  if (!messages) return std::unexpected(messages.error());
  // Prepared once and run again for each message while the message statement is still being
  // stepped; the two are separate statements on one connection.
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
    // The column numbers below follow the SELECT list of list_statement.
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

    // The first row of a message can stand for all of them: they differ only in which chat
    // matched, and the recoverable flag is the same in each because that join does not depend on
    // the ordinary one. Skipping here also avoids a second attachment query.
    if (!seen.insert(*id).second) continue;  // reached through a second chat or join table

    ChatMessage message;
    message.id = *id;
    message.guid = std::move(*guid);
    message.text = message_text(*text, *body);
    message.is_from_me = *from_me != 0;
    message.date_ms = sms_date_to_ms(*date, unit);
    // The handle is kept only for incoming messages, so `sender` stays unset on the user's own.
    if (!message.is_from_me) message.sender = std::move(*handle);
    message.reaction = reaction_of(*type, *target, *emoji);
    auto found = attachments_of(backup, *attachments, *id);
    if (!found) return std::unexpected(found.error());
    message.attachments = std::move(*found);
    // All three conditions count: both text columns are NULL while the summary remains. An empty
    // but non-NULL text does not make a message removed.
    message.was_removed = !*text && !*body && summary->has_value();
    message.is_deleted = *recoverable != 0;
    // NULL and 0 both mean the message was not edited.
    message.was_edited = *edited && **edited != 0;
    list.push_back(std::move(message));
  }
  return list;
}

// Narrows by the text index where it can, tests each row, maps the surviving hits to their listed
// chats, then filters by chat, sorts and cuts. The mapping has to come before the chat filter, and
// the cut after the sort.
std::expected<std::vector<SearchHit>, std::string> reference_message_search(const backup::OpenBackup& backup,
                                                                            std::string_view query,
                                                                            const SearchFilters& filters) {
  const std::string q = normalize_query(query);
  const bool content_given = filters.content && !filters.content->empty();
  // A request that asks for nothing returns no hits instead of the whole database, and does so
  // before the database is opened. An empty content string counts as not given, and
  // include_deleted alone is not a reason to search.
  if (q.empty() && !filters.chat_id && !filters.chat_ids && !filters.from_ms && !filters.to_ms && !content_given) {
    return std::vector<SearchHit>();
  }

  auto db = open_message_db(backup);
  if (!db) return std::unexpected(db.error());
  auto schema = probe_sms_schema(*db);
  if (!schema) return std::unexpected(schema.error());
  const DateUnit unit = sms_date_unit(backup);

  // No value means that there is no candidate list and every message is scanned; an empty list
  // means that nothing can match. Candidates only narrow the scan, as row_hit still tests the text
  // of each one.
  const auto candidates = q.empty() ? std::nullopt : search_index_candidates(backup, *db, q);

  const auto kind = content_kind(filters.content);
  std::optional<std::unordered_set<std::int64_t>> with_attachment;
  // The set is built only for attachment kinds; for links or no kind it stays absent, and row_hit
  // gets a null pointer that turns the test off.
  if (kind && *kind != ContentKind::links) {
    with_attachment.emplace();
    if (auto read = read_attachment_messages(*db, *kind, *with_attachment); !read) {
      return std::unexpected(read.error());
    }
  }

  if (candidates) {
    if (auto filled = fill_candidates(*db, *candidates); !filled) return std::unexpected(filled.error());
    // No message holds the query: the join would find no row.
    if (candidates->empty()) return std::vector<SearchHit>();
  }

  std::vector<SearchHit> hits;
  {
    // The block destroys the message statement before the chat lookups use the same connection.
    auto statement = db->prepare(search_statement(*schema, candidates.has_value()));
    if (!statement) return std::unexpected(statement.error());
    const Filters row_filters{filters, kind, with_attachment ? &*with_attachment : nullptr, unit, q};
    while (true) {
      auto row = statement->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto hit = row_hit(*statement, row_filters);
      if (!hit) return std::unexpected(hit.error());
      if (*hit) hits.push_back(std::move(**hit));
    }
  }

  // Remembers the listed chat for each chat id, so a chat with many hits is looked up once.
  std::unordered_map<std::int64_t, std::int64_t> listed;
  ConversationChatFinder finder(*db);
  std::optional<util::SqliteStatement> dates;
  for (auto& hit : hits) {
    auto found = listed.find(hit.chat_id);
    if (found == listed.end()) {
      auto chat = listed_chat(*db, *schema, finder, dates, hit.chat_id);
      if (!chat) return std::unexpected(chat.error());
      found = listed.emplace(hit.chat_id, *chat).first;
    }
    hit.chat_id = found->second;
  }

  // Filters compare with the listed chat, not the one the message is stored under. If chats 3 and
  // 5 form one conversation listed as 5, a hit from chat 3 passes a filter for 5, while a filter
  // for 3 finds nothing. A chat_ids list that is given but empty removes every hit.
  std::erase_if(hits, [&](const SearchHit& hit) {
    if (filters.chat_id && hit.chat_id != *filters.chat_id) return true;
    if (filters.chat_ids &&
        std::find(filters.chat_ids->begin(), filters.chat_ids->end(), hit.chat_id) == filters.chat_ids->end()) {
      return true;
    }
    return false;
  });

  // Newest first, undated hits last, and equal dates in the order the statement returned them:
  // none, 10, 30 becomes 30, 10, none. Two undated hits compare as equal, as the sort requires.
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& left, const SearchHit& right) {
    if (!right.date_ms) return left.date_ms.has_value();
    return left.date_ms && *left.date_ms > *right.date_ms;
  });
  // Cutting after the sort keeps the newest hits.
  if (hits.size() > search_hit_limit) hits.resize(search_hit_limit);
  return hits;
}

// Takes the chat count from the loaded conversation list and the other figures from two aggregate
// queries on its own connection.
std::expected<BackupStats, std::string> reference_backup_stats(const backup::OpenBackup& backup) {
  auto conversations = load_conversations(backup);
  if (!conversations) return std::unexpected(conversations.error());
  BackupStats stats;
  stats.chat_count = conversations->size();

  auto connection = open_message_db(backup);
  if (!connection) return std::unexpected(connection.error());
  auto schema = probe_sms_schema(*connection);
  if (!schema) return std::unexpected(schema.error());
  const DateUnit unit = sms_date_unit(backup);

  // Membership is tested with IN instead of a join, so a message in several chats is counted once.
  // A message that belongs to no chat is left out.
  const std::string in_chat = schema->has_recoverable_join
                                  ? "m.ROWID IN (SELECT message_id FROM chat_message_join UNION SELECT message_id FROM "
                                    "chat_recoverable_message_join)"
                                  : "m.ROWID IN (SELECT message_id FROM chat_message_join)";
  // The IS NULL test is needed because NULL NOT IN (...) yields NULL, which would drop ordinary
  // messages. Without the column, 1=1 keeps the AND valid and lets every message through.
  const std::string not_reaction =
      schema->has_associated_message_type
          ? std::string("(m.associated_message_type IS NULL OR m.associated_message_type NOT IN (") + reaction_types +
                "))"
          : std::string("1=1");
  // The CASE turns a stored 0 into NULL, which MIN and MAX skip, while COUNT(*) still counts the
  // row: dates 0, 50 and 90 give 3 messages, earliest 50, latest 90.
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
  // NULL when no counted message has a date, hence the optional read; the result then has no
  // earliest or latest time.
  auto earliest = read_optional_integer(*messages, 1);
  if (!earliest) return std::unexpected(earliest.error());
  auto latest = read_optional_integer(*messages, 2);
  if (!latest) return std::unexpected(latest.error());

  // Counts links, so an attachment joined to two messages counts twice. The IS NULL test keeps
  // unnamed attachments, for which NOT LIKE would yield NULL. LIKE ignores ASCII case by default,
  // unlike the suffix test in attachments_of.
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

}  // namespace vlm::messages::reference
