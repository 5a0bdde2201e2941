#include "messages/search_index.hpp"

#include "messages/backup_stats.hpp"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "messages/backup_databases.hpp"
#include "messages/message_kinds.hpp"
#include "messages/search_cache.hpp"
#include "messages/search_text.hpp"
#include "messages/sms_schema.hpp"
#include "messages/sql_columns.hpp"
#include "messages/typedstream.hpp"
#include "platform/folders.hpp"
#include "util/path_lock.hpp"
#include "util/siphash.hpp"
#include "util/text.hpp"

namespace vlm::messages {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view stamp_key_query = "SELECT v FROM meta WHERE k = 'stamp'";
constexpr std::string_view dates_key_query = "SELECT v FROM meta WHERE k = 'dates'";
constexpr std::string_view count_key_query = "SELECT v FROM meta WHERE k = 'count'";
constexpr std::string_view layout_key_query = "SELECT v FROM meta WHERE k = 'layout'";
constexpr std::string_view identity_key_query = "SELECT v FROM meta WHERE k = 'identity'";
// msgs holds only the trigrams (no copy of the texts, no column sizes: nothing reads them); the
// folded texts are kept once, in `folded`: runs of consecutive positions, each text followed by a
// NUL (which no indexed text holds), so that a short query is one memmem over each run.
constexpr std::string_view schema_batch =
    "PRAGMA journal_mode = OFF;\n"
    "PRAGMA synchronous = OFF;\n"
    "CREATE TABLE meta (k TEXT PRIMARY KEY, v TEXT);\n"
    "CREATE VIRTUAL TABLE msgs USING fts5(body, tokenize = 'trigram', content = '', columnsize = 0);\n"
    "CREATE TABLE ord (pos INTEGER PRIMARY KEY, message_id INTEGER NOT NULL, date_ms INTEGER);\n"
    "CREATE TABLE folded (first INTEGER PRIMARY KEY, texts BLOB NOT NULL);\n"
    "BEGIN;";
constexpr std::string_view insert_body = "INSERT INTO msgs (rowid, body) VALUES (?1, ?2)";
constexpr std::string_view insert_order = "INSERT INTO ord (pos, message_id, date_ms) VALUES (?1, ?2, ?3)";
constexpr std::string_view insert_folded = "INSERT INTO folded (first, texts) VALUES (?1, ?2)";
// A run is closed after this many bytes: large enough that a statement step costs nothing beside its
// memmem, small enough that a search stopping early reads little.
constexpr std::size_t folded_run_bytes = 256 * 1024;
constexpr std::string_view insert_stamp =
    "INSERT INTO meta (k, v) VALUES ('stamp', ?1), ('dates', ?2), ('count', ?3), ('layout', ?4), ('identity', ?5)";
// Rows of msgs are numbered by `ord.pos`, the search's own order (newest first, then ROWID), so the
// phrase's matches come out in that order and a search can stop after its last hit.
constexpr std::string_view candidates_query =
    "SELECT o.message_id FROM msgs JOIN ord o ON o.pos = msgs.rowid\n"
    "WHERE msgs MATCH ?1 AND msgs.rowid BETWEEN ?2 AND ?3 ORDER BY msgs.rowid";
// The runs that hold positions ?1 to ?2, in order.
constexpr std::string_view folded_runs =
    "SELECT first, texts FROM folded\n"
    "WHERE first BETWEEN (SELECT IFNULL(MAX(first), 1) FROM folded WHERE first <= ?1) AND ?2 ORDER BY first";
constexpr std::string_view message_at_position = "SELECT message_id FROM ord WHERE pos = ?1";
constexpr std::string_view date_at_position = "SELECT date_ms FROM ord WHERE pos = ?1";
constexpr std::string_view last_position = "SELECT MAX(pos) FROM ord";

// The dates of the index's positions, which run 1 to count() without a gap in the search's order.
class PositionDates {
 public:
  static std::expected<PositionDates, std::string> open(const util::SqliteConnection& index) {
    auto count = index.prepare(last_position);
    if (!count) return std::unexpected(count.error());
    auto row = count->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("Query returned no rows"));
    auto last = read_optional_integer(*count, 0);
    if (!last) return std::unexpected(last.error());
    auto at = index.prepare(date_at_position);
    if (!at) return std::unexpected(at.error());
    return PositionDates(std::move(*at), last->value_or(0));
  }

  std::int64_t count() const { return count_; }

  // The first position of [from, to] where `holds` is true, for a test that is false up to some
  // position and true from there on; to + 1 when it holds nowhere.
  template <typename Test>
  std::expected<std::int64_t, std::string> first_where(const Test& holds, std::int64_t from, std::int64_t to) {
    std::int64_t low = from;
    std::int64_t high = to + 1;
    while (low < high) {
      const std::int64_t middle = low + (high - low) / 2;
      auto date = date_at(middle);
      if (!date) return std::unexpected(date.error());
      if (holds(*date)) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    return low;
  }

 private:
  PositionDates(util::SqliteStatement at, std::int64_t count) : at_(std::move(at)), count_(count) {}

  std::expected<std::optional<UnixMs>, std::string> date_at(std::int64_t position) {
    at_.reset();
    if (auto bound = at_.bind_int64(1, position); !bound) return std::unexpected(bound.error());
    auto row = at_.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("the search index has a gap in its positions"));
    return read_optional_integer(at_, 0);
  }

  util::SqliteStatement at_;
  std::int64_t count_ = 0;
};

std::atomic<std::uint64_t> build_counter{0};

// The trigram tokenizer ends a text at its first NUL, so the index holds each NUL as U+FFFD and a
// query's NUL is looked up as the same; what that lets through beside the real hits the search's
// own test drops.
constexpr std::string_view nul_stand_in = "\xEF\xBF\xBD";

// The text with each NUL written as the index holds it.
std::string with_nul_stand_ins(std::string text) {
  if (text.find('\0') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '\0') {
      out += nul_stand_in;
    } else {
      out += c;
    }
  }
  return out;
}

// The folded text that the index holds for a message.
std::string indexed_text(std::string_view text) { return with_nul_stand_ins(search_fold(text)); }

// The last failed build of each index path, by the source stamp it was tried for: a search after
// it reports the same failure instead of building (and announcing a build) again each time.
struct FailedBuild {
  std::string stamp;
  std::string error;
};
std::mutex failed_builds_mutex;
std::map<std::string, FailedBuild> failed_builds;

std::optional<std::string> failed_build(const fs::path& index_path, const std::string& stamp) {
  std::lock_guard hold(failed_builds_mutex);
  const auto found = failed_builds.find(util::utf8_lossy(index_path.native()));
  if (found == failed_builds.end() || found->second.stamp != stamp) return std::nullopt;
  return found->second.error;
}

void remember_build(const fs::path& index_path, const std::string& stamp, const std::optional<std::string>& error) {
  std::lock_guard hold(failed_builds_mutex);
  const std::string key = util::utf8_lossy(index_path.native());
  if (error) {
    failed_builds.insert_or_assign(key, FailedBuild{stamp, *error});
  } else {
    failed_builds.erase(key);
  }
}

void remove_ignoring_errors(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

bool exists_at(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

std::optional<std::string> meta_value(const util::SqliteConnection& connection, std::string_view query) {
  auto statement = connection.prepare(query);
  if (!statement) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  return statement->text_if_text(0);
}

// The message count that the index at `index` was built with, when it was built from a source with
// this stamp, its messages ordered by dates read in this unit; none when it is not current.
std::optional<std::int64_t> current_index_count(const fs::path& index, const SmsDbStamp& stamp, DateUnit unit) {
  auto connection = util::SqliteConnection::open(index, util::SqliteOpenMode::read_only);
  if (!connection) return std::nullopt;
  if (meta_value(*connection, stamp_key_query) != stamp.stamp ||
      meta_value(*connection, identity_key_query) != stamp.identity ||
      meta_value(*connection, dates_key_query) != date_unit_name(unit) ||
      meta_value(*connection, layout_key_query) != search_index_version()) {
    return std::nullopt;
  }
  const auto count = meta_value(*connection, count_key_query);
  if (!count) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(count->data(), count->data() + count->size(), value);
  if (error != std::errc() || end != count->data() + count->size()) return std::nullopt;
  return value;
}

// The message count of sms.db, counted once per index path and stamp in this process: a database
// below the threshold has no index to keep its count in.
std::expected<std::int64_t, std::string> counted_messages(const util::SqliteConnection& sms_db,
                                                          const fs::path& index_path, const std::string& stamp) {
  static std::mutex mutex;
  static std::map<std::string, std::pair<std::string, std::int64_t>> counts;  // by index path: stamp, count
  const std::string key = util::utf8_lossy(index_path.native());
  {
    std::lock_guard hold(mutex);
    if (const auto found = counts.find(key); found != counts.end() && found->second.first == stamp) {
      return found->second.second;
    }
  }
  auto count = count_messages(sms_db);
  if (!count) return count;
  std::lock_guard hold(mutex);
  counts.insert_or_assign(key, std::pair{stamp, *count});
  return count;
}

// A fresh index database at `temporary`, its tables made and a transaction open.
std::expected<util::SqliteConnection, std::string> create_index_database(const fs::path& temporary) {
  auto index = util::SqliteConnection::open(temporary, util::SqliteOpenMode::read_write_create);
  if (!index) return std::unexpected("create index db: " + index.error());
  if (auto schema = index->exec(schema_batch); !schema) {
    return std::unexpected("index schema (is FTS5 available?): " + schema.error());
  }
  return index;
}

// A message the index holds: its date and ROWID, and where its folded text is in IndexedTexts.
struct IndexEntry {
  std::optional<UnixMs> date_ms;
  std::int64_t message_id = 0;
  std::size_t text = 0;
};

struct IndexedTexts {
  std::vector<IndexEntry> entries;
  std::vector<std::string> texts;
};

// One pass over message in ROWID order reads each date and folded text; a message without text is
// left out.
std::expected<IndexedTexts, std::string> read_indexed_texts(const util::SqliteConnection& sms_db, DateUnit unit) {
  auto schema = probe_sms_schema(sms_db);
  if (!schema) return std::unexpected(schema.error());
  IndexedTexts read_texts;
  auto& [entries, texts] = read_texts;
  auto messages = sms_db.prepare(std::string("SELECT ROWID, date, text, ") +
                                 (schema->has_attributed_body ? "attributedBody" : "NULL") +
                                 (schema->has_app_messages ? ", balloon_bundle_id, payload_data" : ", NULL, NULL") +
                                 " FROM message ORDER BY ROWID");
  if (!messages) return std::unexpected(messages.error());
  while (true) {
    auto row = messages->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto rowid = read_integer(*messages, 0);
    if (!rowid) return std::unexpected(rowid.error());
    auto text = read_optional_lossy_text(*messages, 2);
    // The rich body is copied only when the text column holds no text, the one case that reads it.
    std::optional<std::vector<std::uint8_t>> body;
    if (text && (needs_body(*text) || messages->column_type(3) != util::SqliteType::blob)) {
      auto read = read_optional_blob(*messages, 3);
      if (!read) {
        text = std::unexpected(read.error());
      } else {
        body = std::move(*read);
      }
    }
    auto bundle_id = read_optional_text(*messages, 4);
    std::optional<std::vector<std::uint8_t>> payload;
    if (text && !bundle_id) text = std::unexpected(bundle_id.error());
    if (text && *bundle_id) {
      auto read = read_optional_blob(*messages, 5);
      if (!read) {
        text = std::unexpected(read.error());
      } else {
        payload = std::move(*read);
      }
    }
    if (!text) {
      // The search leaves the same row out: the index holds what the search can read.
      report_skipped_row("message", *rowid, text.error());
      continue;
    }
    const auto message = searched_text(message_text(*text, body), *bundle_id, payload);
    if (!message || message->empty()) continue;
    entries.push_back({sms_date_to_ms(messages->int64_if_integer(1), unit), *rowid, texts.size()});
    texts.push_back(indexed_text(*message));
  }
  return read_texts;
}

// Text that shows each rule of the folding at work: any change to the folding (or to the Unicode
// data under it) folds it differently.
constexpr std::string_view folding_probe =
    "A\u00C9\u00DF\u1E9E \u03A3\u0391\u03A3 \u1F08\u03B8\u1FC6\u03BD\u03B1\u03B9 \u1FB3 \uFB01 \u2460 "
    "\uFF37 \u0130 \u2019\u2018\u02BC\u201C\u201D \u00A0 \u200D\uFE0F "
    "\u0645\u064E\u0631\u0652\u062D\u064E\u0628\u064B\u0627 \u05E9\u05C1\u05B8\u05DC\u05D5\u05B9\u05DD "
    "\u304B\u3099 \u0915\u0941 \u0E44\u0E21\u0E49 \u13A0\uAB70 \u1C80 \u0587 \u3392 "
    "\u0110\u01FE\u0131I \u0643\u0640\u0629\u0649\u06CC\u06A9 \u0662\u06F4\u096F \u0419\u0451";

// The search's order: newest first, undated last, then by ROWID.
void sort_in_search_order(std::vector<IndexEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
    if (a.date_ms != b.date_ms) {
      if (!a.date_ms || !b.date_ms) return a.date_ms.has_value();
      return *a.date_ms > *b.date_ms;
    }
    return a.message_id < b.message_id;
  });
}

// Numbers the texts 1, 2, … in the order of `entries` into msgs, ord and the folded runs; each text
// is freed once it is in.
std::expected<void, std::string> insert_positions(const util::SqliteConnection& index,
                                                  const std::vector<IndexEntry>& entries,
                                                  std::vector<std::string>& texts) {
  auto insert = index.prepare(insert_body);
  if (!insert) return std::unexpected(insert.error());
  auto order = index.prepare(insert_order);
  if (!order) return std::unexpected(order.error());
  auto folded = index.prepare(insert_folded);
  if (!folded) return std::unexpected(folded.error());
  std::string run;
  std::int64_t run_first = 1;
  const auto close_run = [&]() -> std::expected<void, std::string> {
    if (run.empty()) return {};
    folded->reset();
    if (auto bound = folded->bind_int64(1, run_first); !bound) return bound;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(run.data());
    if (auto bound = folded->bind_blob(2, std::span(bytes, run.size())); !bound) return bound;
    if (auto done = folded->step(); !done) return std::unexpected(done.error());
    run.clear();
    return {};
  };
  run.reserve(folded_run_bytes + 4096);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto pos = static_cast<std::int64_t>(i) + 1;
    const auto& entry = entries[i];
    order->reset();
    if (auto bound = order->bind_int64(1, pos); !bound) return std::unexpected(bound.error());
    if (auto bound = order->bind_int64(2, entry.message_id); !bound) return std::unexpected(bound.error());
    if (auto bound = entry.date_ms ? order->bind_int64(3, *entry.date_ms) : order->bind_null(3); !bound) {
      return std::unexpected(bound.error());
    }
    if (auto done = order->step(); !done) return std::unexpected(done.error());
    insert->reset();
    if (auto bound = insert->bind_int64(1, pos); !bound) return std::unexpected(bound.error());
    if (auto bound = insert->bind_text(2, texts[entry.text]); !bound) return std::unexpected(bound.error());
    if (auto done = insert->step(); !done) return std::unexpected(done.error());
    if (run.empty()) run_first = pos;
    run += texts[entry.text];
    run.push_back('\0');
    std::string().swap(texts[entry.text]);
    if (run.size() >= folded_run_bytes) {
      if (auto closed = close_run(); !closed) return closed;
    }
  }
  return close_run();
}

// Records what the index was built from, which tells a later search whether it is current.
std::expected<void, std::string> write_index_meta(const util::SqliteConnection& index, const SmsDbStamp& stamp,
                                                  DateUnit unit, std::int64_t count) {
  auto stamp_insert = index.prepare(insert_stamp);
  if (!stamp_insert) return std::unexpected(stamp_insert.error());
  if (auto bound = stamp_insert->bind_text(1, stamp.stamp); !bound) return std::unexpected(bound.error());
  if (auto bound = stamp_insert->bind_text(5, stamp.identity); !bound) return std::unexpected(bound.error());
  if (auto bound = stamp_insert->bind_text(2, date_unit_name(unit)); !bound) return std::unexpected(bound.error());
  if (auto bound = stamp_insert->bind_text(3, std::to_string(count)); !bound) return std::unexpected(bound.error());
  if (auto bound = stamp_insert->bind_text(4, search_index_version()); !bound) return std::unexpected(bound.error());
  if (auto done = stamp_insert->step(); !done) return std::unexpected(done.error());
  return {};
}

// Fills a fresh index database at `temporary` from sms.db; on failure the caller deletes the file.
// The texts are numbered in the search's order, which FTS5 takes fastest as ascending rowids, and
// which lets the date bounds be found by halving (no index on the dates).
std::expected<void, std::string> write_index(const fs::path& temporary, const util::SqliteConnection& sms_db,
                                             const SmsDbStamp& stamp, DateUnit unit, std::int64_t count) {
  auto index = create_index_database(temporary);
  if (!index) return std::unexpected(index.error());
  auto read = read_indexed_texts(sms_db, unit);
  if (!read) return std::unexpected(read.error());
  sort_in_search_order(read->entries);
  if (auto inserted = insert_positions(*index, read->entries, read->texts); !inserted) return inserted;
  if (auto committed = index->exec("COMMIT;"); !committed) return std::unexpected(committed.error());
  return write_index_meta(*index, stamp, unit, count);
}

std::expected<void, std::string> build_index(const fs::path& index_path, const util::SqliteConnection& sms_db,
                                             const SmsDbStamp& stamp, DateUnit unit, std::int64_t count) {
  std::error_code error;
  fs::create_directories(index_path.parent_path(), error);
  if (error) return std::unexpected("create index dir: " + platform::os_error_text(error));

  const auto temporary = temporary_build_path(index_path, static_cast<long>(::getpid()), build_counter.fetch_add(1));
  remove_ignoring_errors(temporary);
  if (auto written = write_index(temporary, sms_db, stamp, unit, count); !written) {
    remove_ignoring_errors(temporary);
    return written;
  }

  // rename(2) replaces an existing file; when it fails but an index is in place all the same (a
  // racing build won), that one is used.
  fs::rename(temporary, index_path, error);
  if (error) {
    const bool in_place = exists_at(index_path);
    remove_ignoring_errors(temporary);
    if (!in_place) return std::unexpected("finalize index: " + platform::os_error_text(error));
  }
  return {};
}

std::string match_phrase(std::string_view query) {
  std::string phrase = "\"";
  for (const char c : query) {
    if (c == '"') phrase += '"';
    if (c == '\0') {
      phrase += nul_stand_in;  // as the index holds it
    } else {
      phrase += c;
    }
  }
  phrase += '"';
  return phrase;
}

void report(std::string_view prefix, const std::string& text) {
  const std::string line = std::string(prefix) + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

const std::string& search_index_version() {
  static const std::string version = [] {
    std::string made_of;
    for (const auto sql : {schema_batch, insert_body, insert_order, insert_folded, insert_stamp}) {
      made_of += sql;
      made_of += '\0';
    }
    made_of += search_fold(folding_probe);
    made_of += '\0';
    made_of += letter_folds_text();  // whole, so a letter the probe lacks changes the version too
    return fmt::format("{:016x}", util::siphash_1_3(made_of));
  }();
  return version;
}

std::expected<std::vector<OrderedMessage>, std::string> messages_in_search_order(const util::SqliteConnection& sms_db,
                                                                                 DateUnit unit) {
  auto statement = sms_db.prepare("SELECT ROWID, date FROM message");
  if (!statement) return std::unexpected(statement.error());
  std::vector<OrderedMessage> messages;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto rowid = read_integer(*statement, 0);
    if (!rowid) return std::unexpected(rowid.error());
    messages.push_back({*rowid, sms_date_to_ms(statement->int64_if_integer(1), unit)});
  }
  std::sort(messages.begin(), messages.end(), [](const OrderedMessage& a, const OrderedMessage& b) {
    if (a.date_ms != b.date_ms) {
      if (!a.date_ms || !b.date_ms) return a.date_ms.has_value();
      return *a.date_ms > *b.date_ms;
    }
    return a.message_id < b.message_id;
  });
  return messages;
}

std::int64_t parse_fts_threshold(std::optional<std::string_view> value) {
  if (!value || value->empty() || !util::is_valid_utf8(*value)) return default_fts_threshold;
  std::string_view digits = *value;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return default_fts_threshold;
  for (const char c : digits) {
    if (c < '0' || c > '9') return default_fts_threshold;
  }
  // from_chars reads the sign itself, so give it the minus back; "+" it does not accept.
  // GCC 12 sees an overlapping copy inside std::string's operator+ here, which cannot happen (a
  // false positive of its -Wrestrict, fixed in GCC 13).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  const std::string text = negative ? "-" + std::string(digits) : std::string(digits);
#pragma GCC diagnostic pop
  std::int64_t threshold = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), threshold);
  if (error != std::errc() || end != text.data() + text.size()) return default_fts_threshold;
  return threshold;
}

std::int64_t fts_threshold() {
  const char* value = std::getenv(std::string(fts_threshold_variable).c_str());
  if (value == nullptr) return default_fts_threshold;
  return parse_fts_threshold(std::string_view(value));
}

std::optional<std::string> source_stamp(const fs::path& file) {
  auto stamp = platform::file_stamp(file);
  if (!stamp || stamp->modified_ns < 0) return std::nullopt;
  return fmt::format("{}:{}", stamp->size, stamp->modified_ns);
}

std::optional<std::string> file_identity(const fs::path& file) { return platform::file_identity(file); }

fs::path plain_index_path(const fs::path& cache_dir, const fs::path& source) {
  std::string key = util::utf8_lossy(source.native());
  key.push_back('\xFF');
  return cache_dir / fmt::format("{:016x}.db", util::siphash_1_3(key));
}

std::expected<fs::path, std::string> search_index_path(const backup::OpenBackup& backup, const fs::path& source) {
  if (backup.decryption) return backup.decryption->work_dir / encrypted_index_name;
  auto cache = search_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  return plain_index_path(*cache, source);
}

fs::path temporary_build_path(const fs::path& index_path, long process_id, std::uint64_t build_number) {
  fs::path temporary = index_path;
  temporary.replace_extension(fmt::format(".tmp-{}-{}", process_id, build_number));
  return temporary;
}

std::expected<SmsDbStamp, std::string> sms_db_stamp(const backup::OpenBackup& backup) {
  auto source = backup::find_backup_file(backup, backup::home_domain, backup::sms_db_relative_path);
  if (!source) return std::unexpected(source.error());
  if (!*source) return std::unexpected(std::string(backup::sms_db_not_found_text));
  auto stamp = source_stamp(**source);
  auto identity = file_identity(**source);
  if (!stamp || !identity) return std::unexpected(std::string("couldn't stamp sms.db"));
  std::optional<fs::path> wal_path;
  auto wal = backup::find_backup_file(backup, backup::home_domain, std::string(backup::sms_db_relative_path) + "-wal");
  if (wal && *wal) {
    const auto wal_stamp = source_stamp(**wal);
    const auto wal_identity = file_identity(**wal);
    if (!wal_stamp || !wal_identity) return std::unexpected(std::string("couldn't stamp sms.db-wal"));
    // Appended piece by piece: GCC 12 sees a false overlap in `"|" + text` (-Wrestrict).
    stamp->append("|").append(*wal_stamp);
    identity->append("|").append(*wal_identity);
    wal_path = **wal;
  }
  identity->append(" ").append(database_content_marks(**source, wal_path));
  return SmsDbStamp{std::move(**source), std::move(*stamp), std::move(*identity)};
}

namespace {

enum class IndexBuild { here, elsewhere };

// The index for `ensure_search_index` and `check_search_index`: with `elsewhere`, a build that is
// needed is handed to `start_build` and none is returned, and a build under way is not waited for.
std::expected<std::optional<fs::path>, std::string> current_or_built(const backup::OpenBackup& backup,
                                                                     const util::SqliteConnection& sms_db,
                                                                     const IndexBuildNotice& notice, IndexBuild where,
                                                                     const IndexBuildStarter& start_build) {
  // The stamp comes first: a file's size and time are cheap, the count is not, so the count is
  // taken once per stamp (and a current index, built at or above the threshold, needs none).
  auto stamp = sms_db_stamp(backup);
  if (!stamp) return std::unexpected(stamp.error());
  auto index_path = search_index_path(backup, stamp->source);
  if (!index_path) return std::unexpected(index_path.error());

  const DateUnit unit = sms_date_unit(backup);
  const auto lock = util::path_lock(*index_path);
  std::unique_lock hold(*lock, std::defer_lock);
  if (where == IndexBuild::here) {
    hold.lock();
  } else if (!hold.try_lock()) {
    return std::optional<fs::path>();  // a build under way: a scan answers sooner
  }
  const std::int64_t threshold = fts_threshold();
  const bool in_place = exists_at(*index_path);
  if (in_place) {
    if (const auto counted = current_index_count(*index_path, *stamp, unit)) {
      if (*counted < threshold) return std::optional<fs::path>();
      note_index_used(*index_path);
      return std::optional<fs::path>(*index_path);
    }
  }
  const std::string known = stamp->stamp + " " + stamp->identity;
  auto count = counted_messages(sms_db, *index_path, known);
  if (!count) return std::unexpected(count.error());
  if (*count < threshold) return std::optional<fs::path>();
  if (auto failed = failed_build(*index_path, known)) return std::unexpected(std::move(*failed));
  if (where == IndexBuild::elsewhere) {
    hold.unlock();
    start_build();
    return std::optional<fs::path>();
  }
  if (in_place) remove_ignoring_errors(*index_path);
  if (notice) notice(true);
  auto built = build_index(*index_path, sms_db, *stamp, unit, *count);
  if (notice) notice(false);
  remember_build(*index_path, known, built ? std::nullopt : std::optional<std::string>(built.error()));
  if (!built) return std::unexpected(built.error());
  // Indexes of encrypted backups go with their work folders; the shared folder keeps to its cap.
  if (!backup.decryption) evict_search_indexes(index_path->parent_path(), search_cache_cap_bytes, *index_path);
  return std::optional<fs::path>(*index_path);
}

}  // namespace

std::expected<std::optional<fs::path>, std::string> ensure_search_index(const backup::OpenBackup& backup,
                                                                        const util::SqliteConnection& sms_db,
                                                                        const IndexBuildNotice& notice) {
  return current_or_built(backup, sms_db, notice, IndexBuild::here, {});
}

std::expected<std::optional<fs::path>, std::string> check_search_index(const backup::OpenBackup& backup,
                                                                       const util::SqliteConnection& sms_db,
                                                                       const IndexBuildStarter& start_build) {
  return current_or_built(backup, sms_db, {}, IndexBuild::elsewhere, start_build);
}

std::optional<fs::path> current_search_index(const backup::OpenBackup& backup) {
  auto stamp = sms_db_stamp(backup);
  if (!stamp) return std::nullopt;
  auto index_path = search_index_path(backup, stamp->source);
  if (!index_path) return std::nullopt;
  const auto lock = util::path_lock(*index_path);
  // A build under way is not waited for: at a million messages a scan answers first.
  std::unique_lock hold(*lock, std::try_to_lock);
  if (!hold.owns_lock() || !exists_at(*index_path)) return std::nullopt;
  const auto counted = current_index_count(*index_path, *stamp, sms_date_unit(backup));
  if (!counted || *counted < fts_threshold()) return std::nullopt;
  note_index_used(*index_path);
  return *index_path;
}

std::expected<IndexCandidates, std::string> IndexCandidates::open(const fs::path& index_path, std::string_view query,
                                                                  std::optional<UnixMs> from_ms,
                                                                  std::optional<UnixMs> to_ms) {
  auto index = util::SqliteConnection::open(index_path, util::SqliteOpenMode::read_only);
  if (!index) return std::unexpected("open search index: " + index.error());
  // The positions that the date bounds leave: dates fall from the first position to the last.
  std::int64_t first = 1;
  std::int64_t last = std::numeric_limits<std::int64_t>::max();
  if (from_ms || to_ms) {
    auto dates = PositionDates::open(*index);
    if (!dates) return std::unexpected(dates.error());
    // Positions 1 to `dated` hold dates, newest first; the undated follow.
    auto undated = dates->first_where([](std::optional<UnixMs> date) { return !date; }, 1, dates->count());
    if (!undated) return std::unexpected(undated.error());
    const std::int64_t dated = *undated - 1;
    if (to_ms) {
      // The first position dated at or before the bound, which is the first of its date.
      auto position = dates->first_where([&](std::optional<UnixMs> date) { return *date <= *to_ms; }, 1, dated);
      if (!position) return std::unexpected(position.error());
      if (*position <= dated) {
        first = *position;
      } else {
        last = 0;  // nothing is dated early enough
      }
    }
    if (from_ms) {
      // The last position dated at or after the bound, the last of its date; 0 when there is none.
      auto after = dates->first_where([&](std::optional<UnixMs> date) { return *date < *from_ms; }, 1, dated);
      if (!after) return std::unexpected(after.error());
      last = std::min(last, *after - 1);
    }
  }
  // Trigrams serve three characters or more; a shorter query is looked for in the folded texts the
  // index keeps, which is the search's own test on the texts it would lower-case row by row.
  if (scalar_count(query) < 3) {
    auto runs = index->prepare(folded_runs);
    if (!runs) return std::unexpected(runs.error());
    if (auto bound = runs->bind_int64(1, first); !bound) return std::unexpected(bound.error());
    if (auto bound = runs->bind_int64(2, last); !bound) return std::unexpected(bound.error());
    auto lookup = index->prepare(message_at_position);
    if (!lookup) return std::unexpected(lookup.error());
    IndexCandidates candidates(std::move(*index), std::move(*runs));
    candidates.folded_ = FoldedSearch{std::move(*lookup), with_nul_stand_ins(std::string(query)), first, last, {}, 0};
    return candidates;
  }
  auto statement = index->prepare(candidates_query);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_text(1, match_phrase(query)); !bound) return std::unexpected(bound.error());
  if (auto bound = statement->bind_int64(2, first); !bound) return std::unexpected(bound.error());
  if (auto bound = statement->bind_int64(3, last); !bound) return std::unexpected(bound.error());
  return IndexCandidates(std::move(*index), std::move(*statement));
}

std::expected<std::optional<std::int64_t>, std::string> IndexCandidates::next_folded() {
  FoldedSearch& search = *folded_;
  while (search.next == search.positions.size()) {
    auto row = statement_.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::int64_t>();
    auto run_first = read_integer(statement_, 0);
    if (!run_first) return std::unexpected(run_first.error());
    search.positions.clear();
    search.next = 0;
    const std::string_view texts = statement_.column_blob_view(1);
    const std::string_view needle = search.needle;
    // Positions advance with every NUL passed; a match never spans one, as the needle holds none.
    std::int64_t position = *run_first;
    std::size_t at = 0;
    while (at < texts.size()) {
      const void* found = ::memmem(texts.data() + at, texts.size() - at, needle.data(), needle.size());
      if (found == nullptr) break;
      const auto hit = static_cast<std::size_t>(static_cast<const char*>(found) - texts.data());
      position += std::count(texts.begin() + static_cast<std::ptrdiff_t>(at),
                             texts.begin() + static_cast<std::ptrdiff_t>(hit), '\0');
      if (position > search.last) break;
      if (position >= search.first) search.positions.push_back(position);
      const auto end = texts.find('\0', hit);
      if (end == std::string_view::npos) break;
      at = end + 1;
      ++position;
    }
  }
  const std::int64_t position = search.positions[search.next++];
  search.lookup.reset();
  if (auto bound = search.lookup.bind_int64(1, position); !bound) return std::unexpected(bound.error());
  auto row = search.lookup.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("the search index has a gap in its positions"));
  auto id = read_integer(search.lookup, 0);
  if (!id) return std::unexpected(id.error());
  return std::optional<std::int64_t>(*id);
}

std::expected<std::optional<std::int64_t>, std::string> IndexCandidates::next() {
  if (folded_) return next_folded();
  auto row = statement_.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>();
  auto id = read_integer(statement_, 0);
  if (!id) return std::unexpected(id.error());
  return std::optional<std::int64_t>(*id);
}

std::optional<IndexCandidates> open_search_candidates(const backup::OpenBackup& backup,
                                                      const util::SqliteConnection& sms_db, std::string_view query,
                                                      std::optional<UnixMs> from_ms, std::optional<UnixMs> to_ms,
                                                      const IndexBuildNotice& notice,
                                                      const IndexBuildStarter& start_build) {
  if (scalar_count(query) < 3) {
    // Too short to build an index for; one already there serves it.
    const auto current = current_search_index(backup);
    if (!current) return std::nullopt;
    auto candidates = IndexCandidates::open(*current, query, from_ms, to_ms);
    if (!candidates) {
      report(fallback_line_prefix, candidates.error());
      return std::nullopt;
    }
    return std::move(*candidates);
  }
  auto index_path =
      start_build ? check_search_index(backup, sms_db, start_build) : ensure_search_index(backup, sms_db, notice);
  if (!index_path) {
    report(fallback_line_prefix, index_path.error());
    return std::nullopt;
  }
  if (!*index_path) return std::nullopt;
  auto candidates = IndexCandidates::open(**index_path, query, from_ms, to_ms);
  if (!candidates) {
    report(fallback_line_prefix, candidates.error());
    return std::nullopt;
  }
  return std::move(*candidates);
}

void report_index_fallback(const std::string& text) { report(fallback_line_prefix, text); }

std::optional<std::vector<std::int64_t>> search_index_candidates(const backup::OpenBackup& backup,
                                                                 const util::SqliteConnection& sms_db,
                                                                 std::string_view query) {
  if (scalar_count(query) < 3) return std::nullopt;
  auto candidates = open_search_candidates(backup, sms_db, query, std::nullopt, std::nullopt);
  if (!candidates) return std::nullopt;
  std::vector<std::int64_t> ids;
  while (true) {
    auto id = candidates->next();
    if (!id) {
      report(fallback_line_prefix, id.error());
      return std::nullopt;
    }
    if (!*id) return ids;
    ids.push_back(**id);
  }
}

void prewarm_index(const backup::OpenBackup& backup, const util::SqliteConnection& sms_db,
                   const IndexBuildNotice& notice) {
  auto index_path = ensure_search_index(backup, sms_db, notice);
  if (!index_path) report(prewarm_failed_prefix, index_path.error());
}

}  // namespace vlm::messages
