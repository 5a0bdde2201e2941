/*
 * Opens real database files through SqliteConnection and checks what each open mode permits, what
 * the work limits stop and which tables pass the plain-table check. The fixture builds a fresh WAL
 * database before each test and deletes its folder afterwards. Tests that need more schema add it
 * over a read-write connection in an inner scope, so that connection is gone before the file is
 * opened again for reading.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "util/sqlite.hpp"

namespace vlm::util {
namespace {

namespace fs = std::filesystem;

// A WAL-mode database as a phone leaves it, in a folder whose name needs escaping in a URI.
class ImmutableOpen : public ::testing::Test {
 protected:
  // The connection is local, so it is closed before the test body runs; SQLite then folds the log
  // into the file and removes its side files.
  void SetUp() override {
    // The process id keeps concurrent runs apart. Unescaped in a URI, # would begin a fragment, ?
    // a query, and %20 would turn into a space, so another path would be opened.
    dir_ = fs::temp_directory_path() / ("vlm-sqlite-" + std::to_string(::getpid())) / "Back up #1 ?x=%20";
    fs::remove_all(dir_.parent_path());
    fs::create_directories(dir_);
    auto db = SqliteConnection::open(file(), SqliteOpenMode::read_write_create);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(v TEXT); INSERT INTO t VALUES('kept');"));
  }
  void TearDown() override { fs::remove_all(dir_.parent_path()); }

  fs::path file() const { return dir_ / "sms.db"; }
  bool beside(const char* suffix) const { return fs::exists(file().string() + suffix); }

  fs::path dir_;
};

TEST_F(ImmutableOpen, ReadsWithoutWritingBesideTheFile) {
  // The folder must start without side files, or the same checks at the end could not show that
  // reading created none.
  ASSERT_FALSE(beside("-wal"));
  ASSERT_FALSE(beside("-shm"));
  // An ordinary read of a WAL database needs a shared index beside it; immutable promises SQLite
  // that the file cannot change, so it goes without one.
  auto db = SqliteConnection::open(file(), SqliteOpenMode::immutable);
  ASSERT_TRUE(db) << db.error();
  auto statement = db->prepare("SELECT v FROM t");
  ASSERT_TRUE(statement) << statement.error();
  // Comparing the whole result with true fails on an error as well as on a missing row.
  ASSERT_EQ(statement->step(), true);
  EXPECT_EQ(statement->column_text(0), "kept");
  EXPECT_FALSE(beside("-wal"));
  EXPECT_FALSE(beside("-shm"));
  EXPECT_FALSE(db->exec("INSERT INTO t VALUES('no')"));
}

TEST_F(ImmutableOpen, MissingFileIsAnErrorAndNothingIsCreated) {
  const fs::path missing = dir_ / "none.db";
  EXPECT_FALSE(SqliteConnection::open(missing, SqliteOpenMode::immutable));
  EXPECT_FALSE(fs::exists(missing));
}

// A database from outside whose schema calls a function SQLite does not vouch for (json() is not
// innocuous in this SQLite): read-only opens refuse to run it, our own read-write opens do not.
TEST_F(ImmutableOpen, OutsideDatabasesGetTheDefensiveSettings) {
  {
    auto db = SqliteConnection::open(file(), SqliteOpenMode::read_write);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec("CREATE VIEW crafted AS SELECT json('[1]') AS v FROM t;"));
    // Preparing is enough, since SQLite judges the function while compiling the statement; the
    // loop below meets its refusal at the same point.
    auto statement = db->prepare("SELECT v FROM crafted");
    EXPECT_TRUE(statement) << statement.error();
  }
  for (const auto mode : {SqliteOpenMode::read_only, SqliteOpenMode::immutable}) {
    auto db = SqliteConnection::open(file(), mode);
    ASSERT_TRUE(db) << db.error();
    const auto statement = db->prepare("SELECT v FROM crafted");
    ASSERT_FALSE(statement);
    EXPECT_EQ(statement.error(), "unsafe use of json()");
    auto trusted = db->prepare("PRAGMA trusted_schema");
    ASSERT_TRUE(trusted);
    ASSERT_EQ(trusted->step(), true);
    EXPECT_EQ(trusted->column_int64(0), 0);
    // Passing -1 to sqlite3_db_config only asks for the setting. The variable also starts at -1,
    // so a call that wrote nothing could not pass as 1.
    int defensive = -1;
    sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
    EXPECT_EQ(defensive, 1);
  }
}

// The bounds put on a database from outside: a step's instructions and a value's length.
TEST_F(ImmutableOpen, WorkLimitsStopEndlessAndOversizedReads) {
  auto db = SqliteConnection::open(file(), SqliteOpenMode::immutable);
  ASSERT_TRUE(db) << db.error();
  db->limit_work({.instructions_per_step = 10'000'000, .max_value_bytes = 1000});
  // The recursion has no end and count(*) gives no row before it has read them all, so without a
  // budget the first step would never return.
  auto endless = db->prepare("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r");
  ASSERT_TRUE(endless) << endless.error();
  const auto stopped = endless->step();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), sqlite_work_refusal_text(10'000'000));
  EXPECT_TRUE(endless->stopped_by_work_limit());
  // exec falls under the same budget and gives the same text as a prepared statement.
  EXPECT_EQ(db->exec("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r").error(),
            sqlite_work_refusal_text(10'000'000));
  // Each step has a budget of its own: many small steps in a row all pass.
  auto rows =
      db->prepare("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 200000) SELECT n FROM r");
  ASSERT_TRUE(rows);
  std::int64_t count = 0;
  // A step gives true for a row, false after the last one and an error otherwise, so the error is
  // ruled out before the value is read.
  while (true) {
    auto row = rows->step();
    ASSERT_TRUE(row) << row.error();
    if (!*row) break;
    ++count;
  }
  EXPECT_EQ(count, 200000);
  EXPECT_FALSE(rows->stopped_by_work_limit());
  // One byte over the limit of 1000 is refused; exactly 1000 passes below.
  auto big = db->prepare("SELECT zeroblob(1001)");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->step().error(), "string or blob too big");
  EXPECT_FALSE(big->stopped_by_work_limit());  // another failure is not the budget's
  auto small = db->prepare("SELECT zeroblob(1000), v FROM t");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->step(), true);
}

TEST_F(ImmutableOpen, OnlyPlainTablesPassUnderTheNamesAsked) {
  {
    auto db = SqliteConnection::open(file(), SqliteOpenMode::read_write);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(
        db->exec("CREATE VIEW Seen AS SELECT v FROM t; CREATE TABLE computed(a INTEGER, b GENERATED ALWAYS AS "
                 "(a * 2)); CREATE TABLE stored(a INTEGER, b AS (a + 1) STORED);"));
  }
  auto db = SqliteConnection::open(file(), SqliteOpenMode::immutable);
  ASSERT_TRUE(db) << db.error();
  // The plain table t goes along in each call, so an error has to single out the other name.
  const auto check = [&](std::string_view name) {
    const std::string_view names[] = {"t", name};
    return db->require_plain_tables(names);
  };
  EXPECT_TRUE(check("t"));
  // A name the database does not have is no objection; only a table of the wrong kind is.
  EXPECT_TRUE(check("absent"));
  EXPECT_EQ(check("seen").error(),
            "its seen is not a plain table, as no phone writes it");  // names compare as SQL does
  EXPECT_EQ(check("computed").error(), "its computed is not a plain table, as no phone writes it");
  EXPECT_EQ(check("stored").error(), "its stored is not a plain table, as no phone writes it");
}

}  // namespace
}  // namespace vlm::util
