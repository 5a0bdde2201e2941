#include "messages/search_index.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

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
constexpr std::string_view schema_batch =
    "PRAGMA journal_mode = OFF;\n"
    "PRAGMA synchronous = OFF;\n"
    "CREATE TABLE meta (k TEXT PRIMARY KEY, v TEXT);\n"
    "CREATE VIRTUAL TABLE msgs USING fts5(body, tokenize = 'trigram');\n"
    "BEGIN;";
constexpr std::string_view insert_body = "INSERT INTO msgs (rowid, body) VALUES (?1, ?2)";
constexpr std::string_view insert_stamp = "INSERT INTO meta (k, v) VALUES ('stamp', ?1)";
constexpr std::string_view candidates_query = "SELECT rowid FROM msgs WHERE msgs MATCH ?1";

std::atomic<std::uint64_t> build_counter{0};

void remove_ignoring_errors(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

bool exists_at(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

std::expected<std::int64_t, std::string> count_messages(const util::SqliteConnection& sms_db) {
  auto statement = sms_db.prepare("SELECT COUNT(*) FROM message");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("Query returned no rows"));
  return read_integer(*statement, 0);
}

// True when the file at `index` is an index built from a source with this stamp.
bool index_is_current(const fs::path& index, const std::string& stamp) {
  auto connection = util::SqliteConnection::open(index, util::SqliteOpenMode::read_only);
  if (!connection) return false;
  auto statement = connection->prepare(stamp_key_query);
  if (!statement) return false;
  auto row = statement->step();
  if (!row || !*row) return false;
  const auto stored = statement->text_if_text(0);
  return stored && *stored == stamp;
}

// Fills a fresh index database at `temporary` from sms.db; on failure the caller deletes the file.
std::expected<void, std::string> write_index(const fs::path& temporary, const util::SqliteConnection& sms_db,
                                             const std::string& stamp) {
  auto index = util::SqliteConnection::open(temporary, util::SqliteOpenMode::read_write_create);
  if (!index) return std::unexpected("create index db: " + index.error());
  if (auto schema = index->exec(schema_batch); !schema) {
    return std::unexpected("index schema (is FTS5 available?): " + schema.error());
  }
  auto schema = probe_sms_schema(sms_db);
  if (!schema) return std::unexpected(schema.error());
  {
    auto messages = sms_db.prepare(std::string("SELECT ROWID, text, ") +
                                   (schema->has_attributed_body ? "attributedBody" : "NULL") + " FROM message");
    if (!messages) return std::unexpected(messages.error());
    auto insert = index->prepare(insert_body);
    if (!insert) return std::unexpected(insert.error());
    while (true) {
      auto row = messages->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto rowid = read_integer(*messages, 0);
      if (!rowid) return std::unexpected(rowid.error());
      auto text = read_optional_text(*messages, 1);
      if (!text) return std::unexpected(text.error());
      // The rich body is copied only when the text column is NULL, the one case that reads it.
      std::optional<std::vector<std::uint8_t>> body;
      if (!*text || messages->column_type(2) != util::SqliteType::blob) {
        auto read = read_optional_blob(*messages, 2);
        if (!read) return std::unexpected(read.error());
        body = std::move(*read);
      }
      const auto message = message_text(*text, body);
      if (!message || message->empty()) continue;
      insert->reset();
      if (auto bound = insert->bind_int64(1, *rowid); !bound) return std::unexpected(bound.error());
      if (auto bound = insert->bind_text(2, util::unicode_lowercase(*message)); !bound)
        return std::unexpected(bound.error());
      if (auto done = insert->step(); !done) return std::unexpected(done.error());
    }
  }
  if (auto committed = index->exec("COMMIT;"); !committed) return std::unexpected(committed.error());
  auto stamp_insert = index->prepare(insert_stamp);
  if (!stamp_insert) return std::unexpected(stamp_insert.error());
  if (auto bound = stamp_insert->bind_text(1, stamp); !bound) return std::unexpected(bound.error());
  if (auto done = stamp_insert->step(); !done) return std::unexpected(done.error());
  return {};
}

std::expected<void, std::string> build_index(const fs::path& index_path, const util::SqliteConnection& sms_db,
                                             const std::string& stamp) {
  std::error_code error;
  fs::create_directories(index_path.parent_path(), error);
  if (error) return std::unexpected("create index dir: " + platform::os_error_text(error));

  const auto temporary = temporary_build_path(index_path, static_cast<long>(::getpid()), build_counter.fetch_add(1));
  remove_ignoring_errors(temporary);
  if (auto written = write_index(temporary, sms_db, stamp); !written) {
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
    phrase += c;
  }
  phrase += '"';
  return phrase;
}

std::expected<std::vector<std::int64_t>, std::string> read_candidates(const fs::path& index_path,
                                                                      std::string_view query) {
  auto index = util::SqliteConnection::open(index_path, util::SqliteOpenMode::read_only);
  if (!index) return std::unexpected("open search index: " + index.error());
  auto statement = index->prepare(candidates_query);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_text(1, match_phrase(query)); !bound) return std::unexpected(bound.error());
  std::vector<std::int64_t> ids;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = read_integer(*statement, 0);
    if (!id) return std::unexpected(id.error());
    ids.push_back(*id);
  }
  return ids;
}

void report(std::string_view prefix, const std::string& text) {
  const std::string line = std::string(prefix) + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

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
  const std::string text = negative ? "-" + std::string(digits) : std::string(digits);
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

std::expected<std::optional<fs::path>, std::string> ensure_search_index(const backup::OpenBackup& backup,
                                                                        const util::SqliteConnection& sms_db) {
  auto count = count_messages(sms_db);
  if (!count) return std::unexpected(count.error());
  if (*count < fts_threshold()) return std::optional<fs::path>();

  auto source = backup::find_backup_file(backup, backup::home_domain, backup::sms_db_relative_path);
  if (!source) return std::unexpected(source.error());
  if (!*source) return std::unexpected(std::string(backup::sms_db_not_found_text));
  auto stamp = source_stamp(**source);
  if (!stamp) return std::unexpected(std::string("couldn't stamp sms.db"));
  // The readers merge the backup's sms.db-wal, so a changed log must rebuild the index too.
  auto wal = backup::find_backup_file(backup, backup::home_domain, std::string(backup::sms_db_relative_path) + "-wal");
  if (wal && *wal) {
    const auto wal_stamp = source_stamp(**wal);
    if (!wal_stamp) return std::unexpected(std::string("couldn't stamp sms.db-wal"));
    *stamp += "|" + *wal_stamp;
  }
  auto index_path = search_index_path(backup, **source);
  if (!index_path) return std::unexpected(index_path.error());

  const auto lock = util::path_lock(*index_path);
  std::lock_guard hold(*lock);
  if (exists_at(*index_path)) {
    if (index_is_current(*index_path, *stamp)) return std::optional<fs::path>(*index_path);
    remove_ignoring_errors(*index_path);
  }
  if (auto built = build_index(*index_path, sms_db, *stamp); !built) return std::unexpected(built.error());
  return std::optional<fs::path>(*index_path);
}

std::optional<std::vector<std::int64_t>> search_index_candidates(const backup::OpenBackup& backup,
                                                                 const util::SqliteConnection& sms_db,
                                                                 std::string_view query) {
  if (scalar_count(query) < 3) return std::nullopt;
  auto index_path = ensure_search_index(backup, sms_db);
  if (!index_path) {
    report(fallback_line_prefix, index_path.error());
    return std::nullopt;
  }
  if (!*index_path) return std::nullopt;
  auto candidates = read_candidates(**index_path, query);
  if (!candidates) {
    report(fallback_line_prefix, candidates.error());
    return std::nullopt;
  }
  return std::move(*candidates);
}

void prewarm_index(const backup::OpenBackup& backup, const util::SqliteConnection& sms_db) {
  auto index_path = ensure_search_index(backup, sms_db);
  if (!index_path) report(prewarm_failed_prefix, index_path.error());
}

}  // namespace vlm::messages
