#pragma once
// A thin RAII wrapper over SQLite: connections and prepared statements that close themselves.
// Every error is SQLite's own text (sqlite3_errmsg), passed on unchanged, but for the refusal of a
// file from outside that is not a regular file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace vlm::util {

enum class SqliteOpenMode {
  read_only,          // SQLITE_OPEN_READONLY alone
  read_write,         // the file must exist
  read_write_create,  // created when missing
  // Read-only, and the file is taken as unchanging: SQLite writes no -wal, -shm or -journal beside
  // it, which a read-only open of a WAL-mode database would otherwise do.
  immutable,
};

enum class SqliteType { integer, real, text, blob, null };

class SqliteStatement;

// Bounds on what one query of a database from outside may cost. A crafted file can hold a view
// over an endless recursive query, or a value of hundreds of megabytes made on reading.
struct SqliteWorkLimits {
  // Virtual-machine instructions that one step of a statement (or one exec) may run.
  std::uint64_t instructions_per_step = 0;
  // The largest text or blob the connection makes or reads (SQLITE_LIMIT_LENGTH).
  int max_value_bytes = 0;
};

// The error of a step or exec stopped by its instruction budget.
std::string sqlite_work_refusal_text(std::uint64_t instructions_per_step);

struct SqliteWorkBudget;

class SqliteConnection {
 public:
  static constexpr std::chrono::milliseconds default_busy_timeout{5000};

  // Opens the database file; the error is SQLite's text. A read-only or immutable open is taken
  // to be of a file from outside and gets SQLite's defensive settings (no writable schema, and
  // the schema's views and triggers may call only functions without side effects), and is refused
  // with "Refusing <path>: it is not a regular file" (a FIFO, a device, a folder; for a read-only
  // open also a -journal, -wal or -shm beside it) or "…: it is a link, which is not followed".
  static std::expected<SqliteConnection, std::string> open(
      const std::filesystem::path& path, SqliteOpenMode mode,
      std::chrono::milliseconds busy_timeout = default_busy_timeout);

  SqliteConnection(SqliteConnection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), budget_(std::move(other.budget_)) {}
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // Prepares one statement (text after the first statement is ignored).
  std::expected<SqliteStatement, std::string> prepare(std::string_view sql) const;

  // Runs one or more statements that return no rows the caller wants.
  std::expected<void, std::string> exec(std::string_view sql) const;

  // Puts the limits on every later statement and exec of this connection; a statement stopped by
  // them fails with sqlite_work_refusal_text, a value past the length with SQLite's "string or blob
  // too big".
  void limit_work(const SqliteWorkLimits& limits);

  // Refuses a database in which one of `names` (as SQL compares names, ASCII case aside) is
  // anything but a plain stored table: a view, a virtual table, or a table with generated columns,
  // which all compute their rows on reading. A name the schema lacks is let through. The error
  // names the first such table.
  std::expected<void, std::string> require_plain_tables(std::span<const std::string_view> names) const;

  // True when the schema holds a table (or view) of that exact name.
  std::expected<bool, std::string> has_table(std::string_view name) const;

  std::int64_t changes() const;

  // The connection's most recent error text.
  std::string error_text() const;

  // For calls the wrapper does not cover; the connection keeps ownership.
  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::shared_ptr<SqliteWorkBudget> budget_;  // set by limit_work; shared with its statements
};

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept
      : statement_(std::exchange(other.statement_, nullptr)),
        db_(std::exchange(other.db_, nullptr)),
        budget_(std::move(other.budget_)),
        stopped_by_work_limit_(std::exchange(other.stopped_by_work_limit_, false)) {}
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Parameters are numbered from 1, as in "?1". Text and blobs are copied by SQLite.
  std::expected<void, std::string> bind_text(int index, std::string_view value);
  std::expected<void, std::string> bind_int64(int index, std::int64_t value);
  std::expected<void, std::string> bind_blob(int index, std::span<const std::uint8_t> value);
  std::expected<void, std::string> bind_null(int index);
  // The same without a copy, for a loop that binds another statement's row as it reads it: the
  // bytes must stay valid until this statement steps or is reset.
  std::expected<void, std::string> bind_text_static(int index, std::string_view value);
  std::expected<void, std::string> bind_blob_static(int index, std::span<const std::uint8_t> value);

  // Advances to the next row: true when a row is available, false when the statement is done.
  std::expected<bool, std::string> step();

  // Makes the statement ready to run again; the bindings stay.
  void reset();

  // True when the last step failed because the connection's work budget interrupted it (the
  // budget's own flag with SQLITE_INTERRUPT, never a reading of the error text).
  bool stopped_by_work_limit() const { return stopped_by_work_limit_; }

  // Columns of the current row, numbered from 0.
  std::string column_name(int column) const;
  SqliteType column_type(int column) const;
  bool column_is_null(int column) const { return column_type(column) == SqliteType::null; }
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  // The value as SQLite converts it to text (NULL gives the empty text).
  std::string column_text(int column) const;
  // The same bytes without a copy, valid until the statement steps, resets or reads the column
  // as another type; its length is SQLite's, so a NUL inside is kept.
  std::string_view column_text_view(int column) const;
  // The value as bytes (NULL gives no bytes).
  std::vector<std::uint8_t> column_blob(int column) const;
  // The same bytes without a copy, valid as long as those of column_text_view.
  std::string_view column_blob_view(int column) const;

  // Typed reads that refuse a value of another storage class.
  std::optional<std::string> text_if_text(int column) const;
  std::optional<std::int64_t> int64_if_integer(int column) const;
  std::optional<std::vector<std::uint8_t>> blob_if_blob(int column) const;

  sqlite3_stmt* handle() const { return statement_; }

 private:
  friend class SqliteConnection;
  SqliteStatement(sqlite3_stmt* statement, sqlite3* db, std::shared_ptr<SqliteWorkBudget> budget)
      : statement_(statement), db_(db), budget_(std::move(budget)) {}
  std::expected<void, std::string> check(int code) const;

  sqlite3_stmt* statement_ = nullptr;
  sqlite3* db_ = nullptr;  // borrowed, for error texts
  std::shared_ptr<SqliteWorkBudget> budget_;
  bool stopped_by_work_limit_ = false;
};

}  // namespace vlm::util
