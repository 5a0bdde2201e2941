/*
 * Wraps SQLite connections and prepared statements in owning objects that report failures as text.
 * A read-only or immutable open first checks what lies at the path, then opens the handle and
 * restricts what the schema may do. A connection may carry a work budget, which it shares with the
 * statements it prepares; a progress handler counts against it and interrupts a step or exec that
 * runs too long. Statements are bound, stepped and read column by column, and reset before they
 * are bound again.
 */
#include "util/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "util/dir_fd.hpp"
#include "util/unique_fd.hpp"

namespace vlm::util {

namespace {

int open_flags(SqliteOpenMode mode) {
  switch (mode) {
    case SqliteOpenMode::read_only:
      return SQLITE_OPEN_READONLY;
    case SqliteOpenMode::read_write:
      return SQLITE_OPEN_READWRITE;
    case SqliteOpenMode::read_write_create:
      return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    case SqliteOpenMode::immutable:
      return SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
  }
  return SQLITE_OPEN_READONLY;
}

// A file: URI of the absolute path with every byte that could end or extend the path escaped.
std::string immutable_uri(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  std::string uri = "file://";
  static constexpr char hex[] = "0123456789ABCDEF";
  // If the absolute path cannot be formed, the path is used as given.
  for (const char c : (error ? path : absolute).string()) {
    // Unsigned, so that a byte of 0x80 or more gives a valid index into hex below.
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      uri += c;
    } else {
      // A "?" in a file name becomes "%3F" and so cannot start the query part; "%" itself becomes
      // "%25".
      uri += '%';
      uri += hex[byte >> 4];
      uri += hex[byte & 0x0F];
    }
  }
  return uri + "?immutable=1";
}

std::string refusal(const std::filesystem::path& path, std::string_view why) {
  return "Refusing " + path.string() + ": " + std::string(why);
}

// SQLite opens by path and would wait forever on a FIFO with no writer (a database of a backup on a
// folder other users can write to may be one), so a read of a file from outside first looks at it
// without following a final link and requires a regular file: a pipe or a device is never opened.
// A file that cannot be looked at is left to SQLite, whose own text then says why.
std::expected<void, std::string> refuse_special_file(const std::filesystem::path& path, SqliteOpenMode mode) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  // Tested before the regular-file check so that a link gets its own message.
  if (S_ISLNK(info.st_mode)) return std::unexpected(link_refusal_text(path));
  if (!S_ISREG(info.st_mode)) return std::unexpected(refusal(path, "it is not a regular file"));
  // An immutable open uses neither a journal nor a WAL, so the files beside it do not matter.
  if (mode == SqliteOpenMode::immutable) return {};
  // A plain read-only open also opens a hot journal, or the log and its index of a WAL database,
  // beside the file.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::filesystem::path beside = path;
    // Appends to the file name without a separator: "sms.db" becomes "sms.db-wal".
    beside += suffix;
    struct stat sibling {};
    // These files are often absent, which is no reason to refuse.
    if (::lstat(beside.c_str(), &sibling) != 0) continue;
    if (S_ISLNK(sibling.st_mode)) return std::unexpected(link_refusal_text(beside));
    if (!S_ISREG(sibling.st_mode)) return std::unexpected(refusal(beside, "it is not a regular file"));
  }
  return {};
}

// The handle's message is more specific, but there is no handle when SQLite could not allocate
// one; the code's general text serves then.
std::string db_error(sqlite3* db, int code) {
  if (db != nullptr) return sqlite3_errmsg(db);
  return sqlite3_errstr(code);
}

// The progress handler runs once per this many instructions.
constexpr int instructions_per_tick = 1000;

}  // namespace

// The count behind the work limit, kept in ticks of the progress handler. The connection and its
// statements share one object, so start() must run before each piece of work, or the ticks of
// earlier work would count against it.
struct SqliteWorkBudget {
  std::uint64_t ticks_per_step = 0;
  std::uint64_t ticks = 0;
  bool stopped = false;

  void start() {
    ticks = 0;
    stopped = false;
  }
};

namespace {

// Called by SQLite while a statement runs. With ticks_per_step at 3, the first three calls return
// 0 and the fourth interrupts, after about 4000 instructions.
int count_work(void* context) {
  auto* budget = static_cast<SqliteWorkBudget*>(context);
  if (++budget->ticks <= budget->ticks_per_step) return 0;
  budget->stopped = true;
  return 1;  // interrupts the statement
}

// The budget's own flag and SQLite's result code tell that the budget stopped the statement.
bool stopped_by_budget(int code, const SqliteWorkBudget* budget) {
  // Extended result codes are switched on at the open, so only the low byte is compared. The flag
  // tells this interrupt from one with another cause.
  return budget != nullptr && budget->stopped && (code & 0xFF) == SQLITE_INTERRUPT;
}

// SQLite's text, or ours when the budget stopped the statement.
std::string work_error(sqlite3* db, int code, const SqliteWorkBudget* budget) {
  if (stopped_by_budget(code, budget)) {
    // Names the limit in whole ticks: a limit of 2500 instructions is kept as 2 ticks and reported
    // as 2000.
    return sqlite_work_refusal_text(budget->ticks_per_step * instructions_per_tick);
  }
  return db_error(db, code);
}

}  // namespace

std::string sqlite_work_refusal_text(std::uint64_t instructions_per_step) {
  return "the query was stopped after " + std::to_string(instructions_per_step) +
         " steps, far more than any phone's database needs";
}

// --- SqliteConnection ---

std::expected<SqliteConnection, std::string> SqliteConnection::open(const std::filesystem::path& path,
                                                                    SqliteOpenMode mode,
                                                                    std::chrono::milliseconds busy_timeout) {
  if (mode == SqliteOpenMode::read_only || mode == SqliteOpenMode::immutable) {
    if (auto checked = refuse_special_file(path, mode); !checked) return std::unexpected(checked.error());
  }
  sqlite3* db = nullptr;
  const std::string name = mode == SqliteOpenMode::immutable ? immutable_uri(path) : path.string();
  const int code = sqlite3_open_v2(name.c_str(), &db, open_flags(mode), nullptr);
  SqliteConnection connection(db);  // closes a half-opened handle on every path
  // The text is copied out before the connection goes out of scope and closes the handle it came
  // from.
  if (code != SQLITE_OK) return std::unexpected(db_error(db, code));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  if (mode == SqliteOpenMode::read_only || mode == SqliteOpenMode::immutable) {
    // Read-only opens are of databases from outside (a backup's sms.db, Manifest.db, contacts):
    // their schema must not run functions with side effects, nor be made writable.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  }
  return connection;
}

// Closes the handle held so far before letting go of its budget, because the progress handler
// holds a plain pointer to that budget. The other connection is left without a handle.
SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    budget_ = std::move(other.budget_);
  }
  return *this;
}

// Call this before preparing statements: each is given the budget the connection has at that
// moment, and one prepared earlier would not restart the new count when stepped.
void SqliteConnection::limit_work(const SqliteWorkLimits& limits) {
  budget_ = std::make_shared<SqliteWorkBudget>();
  // A limit below 1000 instructions would divide to 0, so at least one tick is allowed.
  budget_->ticks_per_step = std::max<std::uint64_t>(1, limits.instructions_per_step / instructions_per_tick);
  // SQLite keeps only the raw pointer. The statements' shares keep the budget alive when they
  // outlast the connection object and the close is deferred.
  sqlite3_progress_handler(db_, instructions_per_tick, count_work, budget_.get());
  sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, limits.max_value_bytes);
}

SqliteConnection::~SqliteConnection() {
  // close_v2 defers the close until the last statement of the connection is finalised.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

std::expected<SqliteStatement, std::string> SqliteConnection::prepare(std::string_view sql) const {
  sqlite3_stmt* statement = nullptr;
  // The length is passed, so the text needs no terminator. Only the first statement in it is
  // compiled, since the tail is not asked for.
  const int code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (code != SQLITE_OK) {
    sqlite3_finalize(statement);
    return std::unexpected(db_error(db_, code));
  }
  // Empty text or a lone comment compiles without error but yields no statement.
  if (statement == nullptr) return std::unexpected(std::string("no SQL statement to prepare"));
  return SqliteStatement(statement, db_, budget_);
}

// Runs every statement in the text and discards any rows. The budget is started once, so its limit
// covers the whole text together, not each statement.
std::expected<void, std::string> SqliteConnection::exec(std::string_view sql) const {
  const std::string text(sql);  // sqlite3_exec needs a terminated text
  char* message = nullptr;
  if (budget_) budget_->start();
  const int code = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (code == SQLITE_OK) return {};
  // The budget's message comes first, as SQLite's own would only say that the work was
  // interrupted. The message is copied before it is freed below.
  std::string error = budget_ && budget_->stopped ? work_error(db_, code, budget_.get())
                      : message != nullptr        ? std::string(message)
                                                  : db_error(db_, code);
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

// Views count as well as tables, and the name must match in case. The single step gives the
// answer: a row means present, no row means absent.
std::expected<bool, std::string> SqliteConnection::has_table(std::string_view name) const {
  auto statement = prepare("SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_text(1, name); !bound) return std::unexpected(bound.error());
  return statement->step();
}

// Accepts each name that is absent or is an ordinary table without generated columns, and fails at
// the first that is not. Both statements are prepared once and reused for all names.
std::expected<void, std::string> SqliteConnection::require_plain_tables(std::span<const std::string_view> names) const {
  // SQLite writes the text of every table it creates as "CREATE TABLE " and the name; anything
  // else under a table's row was written by hand.
  auto entry = prepare(
      "SELECT type, sql LIKE 'CREATE TABLE %' FROM sqlite_schema WHERE "
      "name = ?1 COLLATE NOCASE");
  if (!entry) return std::unexpected(entry.error());
  auto generated = prepare("SELECT count(*) FROM pragma_table_xinfo(?1) WHERE hidden IN (2, 3)");
  if (!generated) return std::unexpected(generated.error());
  for (const std::string_view name : names) {
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    entry->reset();
    if (auto bound = entry->bind_text(1, name); !bound) return std::unexpected(bound.error());
    bool plain = true;
    bool present = false;
    // Reads every row of the name, ignoring case, as a trigger may share a table's name; one row
    // that is not a table is enough to refuse it.
    while (true) {
      auto row = entry->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      present = true;
      // A virtual table has the type "table" too, but its text starts with "CREATE VIRTUAL TABLE"
      // and fails the LIKE. A missing text gives NULL, which reads as 0 and is refused as well.
      if (entry->column_text_view(0) != "table" || entry->column_int64(1) == 0) plain = false;
    }
    // The columns are looked at only once the entry is known to be a plain table. The hidden
    // values 2 and 3 mark generated columns, whose expressions would run when they are read.
    if (plain && present) {
      generated->reset();
      if (auto bound = generated->bind_text(1, name); !bound) return std::unexpected(bound.error());
      auto row = generated->step();
      if (!row) return std::unexpected(row.error());
      plain = *row && generated->column_int64(0) == 0;
    }
    if (!plain) return std::unexpected("its " + std::string(name) + " is not a plain table, as no phone writes it");
  }
  return {};
}

// Rows changed by the latest INSERT, UPDATE or DELETE to finish, not a running total.
std::int64_t SqliteConnection::changes() const { return sqlite3_changes64(db_); }

std::string SqliteConnection::error_text() const { return db_error(db_, SQLITE_ERROR); }

// --- SqliteStatement ---

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    // The old statement must be finalised before its pointer is overwritten; finalising null does
    // nothing. db_ is only borrowed for error texts and is not closed here.
    sqlite3_finalize(statement_);
    statement_ = std::exchange(other.statement_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    budget_ = std::move(other.budget_);
    stopped_by_work_limit_ = std::exchange(other.stopped_by_work_limit_, false);
  }
  return *this;
}

// If the connection object is already gone, finalising its last statement also completes the
// deferred close.
SqliteStatement::~SqliteStatement() { sqlite3_finalize(statement_); }

std::expected<void, std::string> SqliteStatement::check(int code) const {
  if (code == SQLITE_OK) return {};
  return std::unexpected(db_error(db_, code));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller may release them on return.
// Parameter indexes start at 1, here and in the other binds.
std::expected<void, std::string> SqliteStatement::bind_text(int index, std::string_view value) {
  return check(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, std::string> SqliteStatement::bind_int64(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(statement_, index, value));
}

std::expected<void, std::string> SqliteStatement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob still binds as a blob, not as NULL.
  static constexpr std::uint8_t empty = 0;
  // A null data pointer would bind NULL, so an empty value points at a real byte with length 0.
  const void* data = value.empty() ? &empty : value.data();
  return check(sqlite3_bind_blob64(statement_, index, data, value.size(), SQLITE_TRANSIENT));
}

std::expected<void, std::string> SqliteStatement::bind_null(int index) {
  return check(sqlite3_bind_null(statement_, index));
}

// Nothing is copied: the bytes must stay alive and unchanged until the parameter is bound again or
// the statement is finalised.
std::expected<void, std::string> SqliteStatement::bind_text_static(int index, std::string_view value) {
  return check(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

std::expected<void, std::string> SqliteStatement::bind_blob_static(int index, std::span<const std::uint8_t> value) {
  static constexpr std::uint8_t empty = 0;
  const void* data = value.empty() ? &empty : value.data();
  return check(sqlite3_bind_blob64(statement_, index, data, value.size(), SQLITE_STATIC));
}

// Returns true when a row is ready and false at the end. The budget starts afresh each time, so it
// bounds the work for one row, not for the whole result; a sort done before the first row counts
// entirely against the first step.
std::expected<bool, std::string> SqliteStatement::step() {
  if (budget_) budget_->start();
  const int code = sqlite3_step(statement_);
  stopped_by_work_limit_ = stopped_by_budget(code, budget_.get());
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return std::unexpected(work_error(db_, code, budget_.get()));
}

// Bound values are kept. The result is not checked because it only repeats the error of the last
// step, which step() has already returned.
void SqliteStatement::reset() { sqlite3_reset(statement_); }

std::string SqliteStatement::column_name(int column) const {
  const char* name = sqlite3_column_name(statement_, column);
  return name != nullptr ? std::string(name) : std::string();
}

// Ask for the type before reading the value: once a read has converted the column, SQLite no
// longer defines the answer.
SqliteType SqliteStatement::column_type(int column) const {
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER:
      return SqliteType::integer;
    case SQLITE_FLOAT:
      return SqliteType::real;
    case SQLITE_TEXT:
      return SqliteType::text;
    case SQLITE_BLOB:
      return SqliteType::blob;
    default:
      return SqliteType::null;
  }
}

// Converts if needed: the text "12" reads as 12 and NULL as 0. Use int64_if_integer where the
// difference matters.
std::int64_t SqliteStatement::column_int64(int column) const { return sqlite3_column_int64(statement_, column); }

double SqliteStatement::column_double(int column) const { return sqlite3_column_double(statement_, column); }

// The text is fetched before its length, since fetching may convert the value and change its size.
// The explicit length keeps embedded zero bytes; NULL gives an empty string.
std::string SqliteStatement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

// Points into SQLite's memory: valid only until the next step, reset or finalise, or a read that
// converts this column.
std::string_view SqliteStatement::column_text_view(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (text == nullptr) return {};
  return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::vector<std::uint8_t> SqliteStatement::column_blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  // SQLite returns null for a zero-length blob as well as for NULL, so both come back empty here.
  if (data == nullptr) return {};
  return std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(statement_, column));
}

// No copy is made, so the lifetime is that of column_text_view.
std::string_view SqliteStatement::column_blob_view(int column) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, column));
  if (data == nullptr) return {};
  return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

// The type is checked first, because reading an integer 5 as text would convert it to "5". Any
// other type, NULL included, gives nullopt.
std::optional<std::string> SqliteStatement::text_if_text(int column) const {
  if (column_type(column) != SqliteType::text) return std::nullopt;
  return column_text(column);
}

std::optional<std::int64_t> SqliteStatement::int64_if_integer(int column) const {
  if (column_type(column) != SqliteType::integer) return std::nullopt;
  return column_int64(column);
}

// Tells an empty blob from NULL, which column_blob cannot: the first gives an empty vector, the
// second nullopt.
std::optional<std::vector<std::uint8_t>> SqliteStatement::blob_if_blob(int column) const {
  if (column_type(column) != SqliteType::blob) return std::nullopt;
  return column_blob(column);
}

}  // namespace vlm::util
