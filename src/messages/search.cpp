#include "messages/search.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "messages/backup_databases.hpp"
#include "messages/conversations.hpp"
#include "messages/message_kinds.hpp"
#include "messages/search_index.hpp"
#include "messages/search_text.hpp"
#include "messages/sms_schema.hpp"
#include "messages/sql_columns.hpp"
#include "messages/typedstream.hpp"
#include "util/json_writer.hpp"

namespace vlm::messages {

namespace {

constexpr std::string_view attachment_rows =
    "SELECT maj.message_id, a.mime_type, a.filename\n"
    "FROM message_attachment_join maj\n"
    "JOIN attachment a ON a.ROWID = maj.attachment_id";
// Result columns of the message statement.
enum Column : int {
  rowid = 0,
  chat = 1,
  text = 2,
  body = 3,
  from_me = 4,
  date = 5,
  handle = 6,
  type = 7,
  deleted = 8,
  bundle = 9,
  payload = 10
};

// The rows of the given messages (ids from our own index or from sms.db, written into the text),
// each message's rows in the order of its join rows, live chats outermost, as a message's LEFT JOINs
// give them.
std::string message_statement(const SmsSchema& schema, const std::vector<std::int64_t>& ids) {
  const bool recoverable = schema.has_recoverable_join;
  std::string sql = "SELECT m.ROWID, ";
  sql += recoverable ? "COALESCE(cmj.chat_id, crmj.chat_id)" : "cmj.chat_id";
  sql += ", m.text, ";
  sql += schema.has_attributed_body ? "m.attributedBody" : "NULL";
  sql += ", m.is_from_me, m.date, h.id, ";
  sql += schema.has_associated_message_type ? "m.associated_message_type" : "NULL";
  sql += ", ";
  sql += recoverable ? "(cmj.chat_id IS NULL AND crmj.chat_id IS NOT NULL)" : "0";
  sql += schema.has_app_messages ? ", m.balloon_bundle_id, m.payload_data" : ", NULL, NULL";
  sql += "\nFROM message m\n";
  sql += "LEFT JOIN chat_message_join cmj ON cmj.message_id = m.ROWID\n";
  if (recoverable) sql += "LEFT JOIN chat_recoverable_message_join crmj ON crmj.message_id = m.ROWID\n";
  sql += "LEFT JOIN handle h ON h.ROWID = m.handle_id\n";
  sql += recoverable ? "WHERE (cmj.chat_id IS NOT NULL OR crmj.chat_id IS NOT NULL)" : "WHERE cmj.chat_id IS NOT NULL";
  sql += " AND m.ROWID IN (" + id_list(ids) + ") AND NOT " + group_event_test(schema, "m.") + "\n";
  sql += recoverable ? "ORDER BY m.ROWID, cmj.ROWID, crmj.ROWID" : "ORDER BY m.ROWID, cmj.ROWID";
  return sql;
}

// Messages are read in batches that grow from the first to the largest: a search that ends early
// reads few rows, one that reads everything prepares few statements.
constexpr std::size_t first_batch = 64;
constexpr std::size_t largest_batch = 4096;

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
    auto mime_type = read_optional_lossy_text(*statement, 1);
    if (!mime_type) {
      report_skipped_row("an attachment of message", *id, mime_type.error());
      continue;
    }
    auto filename = read_optional_lossy_text(*statement, 2);
    if (!filename) {
      report_skipped_row("an attachment of message", *id, filename.error());
      continue;
    }
    // A plugin payload is the data of an app message, which the conversation shows as no attachment.
    if (*filename && filename->value().ends_with(".pluginPayloadAttachment")) continue;
    if (attachment_qualifies(kind, *mime_type, *filename)) ids.insert(*id);
  }
  return {};
}

struct Filters {
  const SearchFilters& given;
  std::optional<ContentKind> kind;
  const std::unordered_set<std::int64_t>* with_attachment;  // null unless an attachment kind is asked
  DateUnit unit;
  const std::string& query;
};

// One row of the message statement through the row tests: a hit (chat id not yet mapped), none when
// the row is dropped, or the error of reading a column.
std::expected<std::optional<SearchHit>, std::string> row_hit(const util::SqliteStatement& row, std::int64_t rowid,
                                                             const Filters& filters) {
  auto chat = read_optional_integer(row, Column::chat);
  if (!chat) return std::unexpected(chat.error());
  auto text = read_optional_lossy_text(row, Column::text);
  if (!text) return std::unexpected(text.error());
  // The rich body is copied only when the text column holds no text, the one case that reads it; its
  // type is checked on every row all the same.
  std::optional<std::vector<std::uint8_t>> rich_body;
  if (needs_body(*text) || row.column_type(Column::body) != util::SqliteType::blob) {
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
  auto bundle_id = read_optional_text(row, Column::bundle);
  if (!bundle_id) return std::unexpected(bundle_id.error());
  std::optional<std::vector<std::uint8_t>> payload;
  if (*bundle_id) {
    auto read_payload = read_optional_blob(row, Column::payload);
    if (!read_payload) return std::unexpected(read_payload.error());
    payload = std::move(*read_payload);
  }

  const std::optional<SearchHit> dropped;
  if (!*chat) return dropped;
  if (is_reaction(*type)) return dropped;
  if (*deleted != 0 && !filters.given.include_deleted) return dropped;
  if (filters.with_attachment != nullptr && !filters.with_attachment->contains(rowid)) return dropped;

  const auto date_ms = sms_date_to_ms(*stored_date, filters.unit);
  if (filters.given.from_ms && (!date_ms || *date_ms < *filters.given.from_ms)) return dropped;
  if (filters.given.to_ms && (!date_ms || *date_ms > *filters.given.to_ms)) return dropped;

  std::optional<std::string> message = searched_text(message_text(*text, rich_body), *bundle_id, payload);
  if (filters.kind == ContentKind::links) {
    if (!message || !has_link(*message)) return dropped;
  } else if (!message) {
    if (!filters.query.empty()) return dropped;
    message.emplace();
  }
  if (!filters.query.empty() && search_fold(*message).find(filters.query) == std::string::npos) {
    return dropped;
  }

  SearchHit hit;
  hit.chat_id = **chat;
  hit.message_id = rowid;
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
  if (chats->size() < 2) return chat_id;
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
    if (*date && (!best_date || **date > *best_date)) {
      best_date = *date;
      best_chat = id;
    }
  }
  return best_chat.value_or(chat_id);
}

// The hits of one search in result order, each under its listed chat and through the conversation
// filters, until the cap is reached.
class HitCollector {
 public:
  HitCollector(const util::SqliteConnection& db, const SmsSchema& schema, const SearchFilters& filters)
      : db_(db), schema_(schema), filters_(filters), finder_(db) {}

  bool full() const { return hits_.size() >= search_hit_limit; }

  // Tests the rows of a batch of messages and keeps their hits in the order of `ids` (the result's
  // order) until full.
  std::expected<void, std::string> visit(const std::vector<std::int64_t>& ids, const Filters& filters) {
    auto statement = db_.prepare(message_statement(schema_, ids));
    if (!statement) return std::unexpected(statement.error());
    std::unordered_map<std::int64_t, std::vector<SearchHit>> found;
    while (true) {
      auto row = statement->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto rowid = read_integer(*statement, Column::rowid);
      if (!rowid) return std::unexpected(rowid.error());
      auto hit = row_hit(*statement, *rowid, filters);
      if (!hit) {
        // One broken message is no reason to fail every search of the backup.
        report_skipped_row("message", *rowid, hit.error());
        continue;
      }
      if (*hit) found[(*hit)->message_id].push_back(std::move(**hit));
    }
    for (const auto id : ids) {
      const auto hits = found.find(id);
      if (hits == found.end()) continue;
      for (auto& hit : hits->second) {
        if (full()) return {};
        auto listed = listed_chat_of(hit.chat_id);
        if (!listed) return std::unexpected(listed.error());
        hit.chat_id = *listed;
        if (kept(hit)) hits_.push_back(std::move(hit));
      }
    }
    return {};
  }

  void clear() { hits_.clear(); }
  std::vector<SearchHit> take() { return std::move(hits_); }

 private:
  std::expected<std::int64_t, std::string> listed_chat_of(std::int64_t chat_id) {
    if (const auto found = listed_.find(chat_id); found != listed_.end()) return found->second;
    auto chat = listed_chat(db_, schema_, finder_, dates_, chat_id);
    if (!chat) return std::unexpected(chat.error());
    listed_.emplace(chat_id, *chat);
    return *chat;
  }

  bool kept(const SearchHit& hit) const {
    if (filters_.chat_id && hit.chat_id != *filters_.chat_id) return false;
    if (filters_.chat_ids &&
        std::find(filters_.chat_ids->begin(), filters_.chat_ids->end(), hit.chat_id) == filters_.chat_ids->end()) {
      return false;
    }
    return true;
  }

  const util::SqliteConnection& db_;
  const SmsSchema& schema_;
  const SearchFilters& filters_;
  ConversationChatFinder finder_;
  std::optional<util::SqliteStatement> dates_;
  std::unordered_map<std::int64_t, std::int64_t> listed_;
  std::vector<SearchHit> hits_;
};

}  // namespace

void to_json(Json& json, const SearchHit& hit) {
  json = Json::object();
  json["chat_id"] = hit.chat_id;
  json["message_id"] = hit.message_id;
  json["text"] = hit.text;
  json["date_ms"] = hit.date_ms;
  json["is_from_me"] = hit.is_from_me;
  json["sender"] = hit.sender;
}

std::string search_hits_json(const std::vector<SearchHit>& hits) {
  std::string out;
  std::size_t estimate = 2;
  for (const auto& hit : hits) estimate += 120 + hit.text.size();
  out.reserve(estimate);
  util::JsonWriter json(out);
  json.raw('[');
  bool first = true;
  for (const auto& hit : hits) {
    json.raw(first ? std::string_view("{\"chat_id\":") : std::string_view(",{\"chat_id\":"));
    first = false;
    json.integer(hit.chat_id);
    json.raw(",\"message_id\":");
    json.integer(hit.message_id);
    json.raw(",\"text\":");
    json.string(hit.text);
    json.raw(",\"date_ms\":");
    json.integer_or_null(hit.date_ms);
    json.raw(",\"is_from_me\":");
    json.boolean(hit.is_from_me);
    json.raw(",\"sender\":");
    json.string_or_null(hit.sender);
    json.raw('}');
  }
  json.raw(']');
  return out;
}

std::expected<std::vector<SearchHit>, std::string> run_message_search(const backup::OpenBackup& backup,
                                                                      std::string_view query,
                                                                      const SearchFilters& filters,
                                                                      const IndexBuildNotice& notice,
                                                                      const IndexBuildStarter& start_build) {
  const std::string q = normalize_query(query);
  const bool content_given = filters.content && !filters.content->empty();
  if (q.empty() && !filters.chat_id && !filters.chat_ids && !filters.from_ms && !filters.to_ms && !content_given) {
    return std::vector<SearchHit>();
  }

  auto db = open_message_db(backup);
  if (!db) return std::unexpected(db.error());
  auto schema = probe_sms_schema(*db);
  if (!schema) return std::unexpected(schema.error());
  const DateUnit unit = sms_date_unit(backup);

  const auto kind = content_kind(filters.content);
  std::optional<std::unordered_set<std::int64_t>> with_attachment;
  if (kind && *kind != ContentKind::links) {
    with_attachment.emplace();
    if (auto read = read_attachment_messages(*db, *kind, *with_attachment); !read) {
      return std::unexpected(read.error());
    }
  }

  // Messages are visited in the order of the result (newest first, then ROWID, then the message's
  // join rows), so the search ends with its last hit instead of testing and sorting every match.
  HitCollector collector(*db, *schema, filters);
  const Filters row_filters{filters, kind, with_attachment ? &*with_attachment : nullptr, unit, q};
  std::vector<std::int64_t> batch;
  std::size_t batch_size = first_batch;
  const auto flush = [&]() -> std::expected<void, std::string> {
    if (batch.empty()) return {};
    auto visited = collector.visit(batch, row_filters);
    batch.clear();
    batch_size = std::min(batch_size * 2, largest_batch);
    return visited;
  };

  if (auto candidates =
          q.empty() ? std::nullopt
                    : open_search_candidates(backup, *db, q, filters.from_ms, filters.to_ms, notice, start_build)) {
    bool index_failed = false;
    while (!collector.full()) {
      auto id = candidates->next();
      if (!id) {
        // The index never fails a search: it is searched again without it.
        report_index_fallback(id.error());
        index_failed = true;
        break;
      }
      if (!*id) break;
      batch.push_back(**id);
      if (batch.size() < batch_size) continue;
      if (auto visited = flush(); !visited) return std::unexpected(visited.error());
    }
    if (!index_failed) {
      if (auto visited = flush(); !visited) return std::unexpected(visited.error());
      return collector.take();
    }
    batch.clear();
    batch_size = first_batch;
    collector.clear();
  }

  auto ordered = messages_in_search_order(*db, unit);
  if (!ordered) return std::unexpected(ordered.error());
  for (const auto& message : *ordered) {
    if (collector.full()) break;
    // Past the lower date bound every later message is older still; before the upper one it is
    // too new. A message without a date fails either bound.
    if (filters.from_ms && (!message.date_ms || *message.date_ms < *filters.from_ms)) break;
    if (filters.to_ms && (!message.date_ms || *message.date_ms > *filters.to_ms)) {
      if (!message.date_ms) break;
      continue;
    }
    batch.push_back(message.message_id);
    if (batch.size() < batch_size) continue;
    if (auto visited = flush(); !visited) return std::unexpected(visited.error());
  }
  if (auto visited = flush(); !visited) return std::unexpected(visited.error());
  return collector.take();
}

namespace {

IndexBuildNotice build_notice(const host::AppHandle& app, std::string_view udid) {
  return [app, id = std::string(udid)](bool building) {
    std::string payload;
    util::JsonWriter json(payload);
    json.raw("{\"udid\":");
    json.string(id);
    json.raw(building ? std::string_view(",\"building\":true}") : std::string_view(",\"building\":false}"));
    app.host().emit(std::string(search_index_event_name), payload);
  };
}

}  // namespace

std::expected<std::vector<SearchHit>, std::string> search_messages(const host::AppHandle& app, std::string_view udid,
                                                                   std::string_view query,
                                                                   const SearchFilters& filters) {
  auto backup = backup::open_backup(app, udid);
  if (!backup) return std::unexpected(backup.error());
  // The index is built beside the search, never before it: the first search of a large backup
  // scans (a second at a million messages) instead of waiting for the build (ten).
  return run_message_search(*backup, query, filters, {},
                            [app, id = std::string(udid)] { prewarm_search_index(app, id); });
}

void prewarm_search_index(const host::AppHandle& app, std::string_view udid) {
  // Nobody waits for the job: its future is dropped, and the handle it copies keeps the runtime's
  // state objects alive while it runs.
  (void)app.runtime().spawn_blocking([app, id = std::string(udid)] {
    auto backup = backup::open_backup(app, id);
    if (!backup) return;
    auto db = open_message_db(*backup);
    if (!db) return;
    prewarm_index(*backup, *db, build_notice(app, id));
  });
}

}  // namespace vlm::messages
