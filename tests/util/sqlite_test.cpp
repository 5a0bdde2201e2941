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
  void SetUp() override {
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
  ASSERT_FALSE(beside("-wal"));
  ASSERT_FALSE(beside("-shm"));
  auto db = SqliteConnection::open(file(), SqliteOpenMode::immutable);
  ASSERT_TRUE(db) << db.error();
  auto statement = db->prepare("SELECT v FROM t");
  ASSERT_TRUE(statement) << statement.error();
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
    int defensive = -1;
    sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
    EXPECT_EQ(defensive, 1);
  }
}

}  // namespace
}  // namespace vlm::util
