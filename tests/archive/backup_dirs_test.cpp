// Backup identifiers and the folders they resolve to over the storage locations.

#include <gtest/gtest.h>

#include "archive/backup_dirs.hpp"
#include "storage_env.hpp"

namespace vlm::archive {
namespace {

using testing::StorageTest;
namespace fs = std::filesystem;

TEST(ParseBackupId, Table) {
  struct Case {
    std::string id;
    std::optional<BackupId> expected;  // none: rejected with the text below
    std::string error = {};
  };
  const Case cases[] = {
      // valid
      {"00008030-001A2B3C4D5E", BackupId{"00008030-001A2B3C4D5E", std::nullopt}},
      {"abc_XYZ-09", BackupId{"abc_XYZ-09", std::nullopt}},
      {"U@2024-05-06_070809", BackupId{"U", "2024-05-06_070809"}},
      {"U@anything_made-of_allowed", BackupId{"U", "anything_made-of_allowed"}},
      {"Udid@T", BackupId{"Udid", "T"}},
      {"U@T@0123456789abcdef", BackupId{"U", "T", "0123456789abcdef"}},
      {"U@@0123456789abcdef", BackupId{"U", std::nullopt, "0123456789abcdef"}},  // a live backup's copy
      // device ids
      {"", std::nullopt, "Invalid device id: "},
      {"a.b", std::nullopt, "Invalid device id: a.b"},
      {"..", std::nullopt, "Invalid device id: .."},
      {"a/b", std::nullopt, "Invalid device id: a/b"},
      {"a\\b", std::nullopt, "Invalid device id: a\\b"},
      {"a b", std::nullopt, "Invalid device id: a b"},
      {"caf\xC3\xA9", std::nullopt, "Invalid device id: caf\xC3\xA9"},
      {std::string("a\0b", 3), std::nullopt, std::string("Invalid device id: a\0b", 22)},
      // archive ids
      {"U@", std::nullopt, "Invalid archive id: U@"},
      {"@T", std::nullopt, "Invalid archive id: @T"},
      {"@", std::nullopt, "Invalid archive id: @"},
      {"U@T@", std::nullopt, "Invalid archive id: U@T@"},
      {"U@@", std::nullopt, "Invalid archive id: U@@"},
      {"U@@a/b", std::nullopt, "Invalid archive id: U@@a/b"},
      {"@@X", std::nullopt, "Invalid archive id: @@X"},
      {"U@T@X@Y", std::nullopt, "Invalid archive id: U@T@X@Y"},
      {"U@T@a/b", std::nullopt, "Invalid archive id: U@T@a/b"},
      {"U@2024.05.06", std::nullopt, "Invalid archive id: U@2024.05.06"},
      {"U@../../etc", std::nullopt, "Invalid archive id: U@../../etc"},
      {"U.x@T", std::nullopt, "Invalid archive id: U.x@T"},
      {"U@a b", std::nullopt, "Invalid archive id: U@a b"},
  };
  for (const auto& row : cases) {
    const auto parsed = parse_backup_id(row.id);
    if (row.expected) {
      ASSERT_TRUE(parsed) << row.id << ": " << parsed.error();
      EXPECT_EQ(parsed->udid, row.expected->udid);
      EXPECT_EQ(parsed->timestamp, row.expected->timestamp);
      EXPECT_EQ(parsed->location_key, row.expected->location_key);
    } else {
      ASSERT_FALSE(parsed) << row.id;
      EXPECT_EQ(parsed.error(), row.error);
    }
  }
}

class ResolveBackupDir : public StorageTest {
 protected:
  // Locations A (connected), B (unplugged) and C (connected), in that order.
  void SetUp() override {
    a = folder("A");
    c = folder("C");
    b = temp() / "B";
    write_settings(R"({"locations":[")" + a.string() + R"(",")" + b.string() + R"(",")" + c.string() +
                   R"("],"default_location":")" + c.string() + R"(","device_locations":{"DEV":")" + c.string() +
                   R"("}})");
  }
  fs::path a, b, c;
};

TEST_F(ResolveBackupDir, FirstLocationInSettingsOrderThatHoldsTheFolder) {
  fs::create_directories(c / "DEV");
  fs::create_directories(c / "archives" / "DEV" / "2024-01-02_030405");
  EXPECT_EQ(resolve_backup_dir(app(), "DEV"), c / "DEV");
  EXPECT_EQ(resolve_backup_dir(app(), "DEV@2024-01-02_030405"), c / "archives" / "DEV" / "2024-01-02_030405");

  // An older live backup on A, listed first, is not the device's: its backups go to C, whose folder
  // holds one. A's is named by its location. Until C's folder holds a backup (a first backup cut
  // short leaves none), A's is the one there is. The same archive on A too: the plain id keeps
  // naming the default location's copy, and each copy id its own copy.
  fs::create_directories(a / "DEV");
  ASSERT_TRUE(util::write_file_atomic(a / "DEV" / "Manifest.db", "db"));
  fs::create_directories(a / "archives" / "DEV" / "2024-01-02_030405");
  EXPECT_EQ(resolve_backup_dir(app(), "DEV"), a / "DEV");
  ASSERT_TRUE(util::write_file_atomic(c / "DEV" / "Manifest.db", "db"));
  EXPECT_EQ(resolve_backup_dir(app(), "DEV"), c / "DEV");
  EXPECT_EQ(resolve_backup_dir(app(), live_copy_id("DEV", a.string())), a / "DEV");
  EXPECT_EQ(resolve_backup_dir(app(), live_copy_id("DEV", c.string())), c / "DEV");
  EXPECT_EQ(resolve_backup_dir(app(), live_copy_id("DEV", b.string())).error(),
            "That backup is on a location that isn't connected.");
  EXPECT_EQ(resolve_backup_dir(app(), "DEV@2024-01-02_030405"), c / "archives" / "DEV" / "2024-01-02_030405");
  EXPECT_EQ(resolve_backup_dir(app(), archive_copy_id("DEV@2024-01-02_030405", a.string())),
            a / "archives" / "DEV" / "2024-01-02_030405");
  EXPECT_EQ(resolve_backup_dir(app(), archive_copy_id("DEV@2024-01-02_030405", c.string())),
            c / "archives" / "DEV" / "2024-01-02_030405");
  // B is unplugged: its copy is not found elsewhere.
  EXPECT_EQ(resolve_backup_dir(app(), archive_copy_id("DEV@2024-01-02_030405", b.string())).error(),
            "That backup is on a location that isn't connected.");

  // A file of that name is not a backup folder; letter case is kept.
  ASSERT_TRUE(util::write_file_atomic(a / "FILE", "x"));
  fs::create_directories(c / "FILE");
  EXPECT_EQ(resolve_backup_dir(app(), "FILE"), c / "FILE");
  EXPECT_EQ(resolve_backup_dir(app(), "dev").error(), "That backup is on a location that isn't connected.");
}

TEST_F(ResolveBackupDir, TheFourTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"U@", "Invalid archive id: U@"},
      {"a.b", "Invalid device id: a.b"},
      {"NOWHERE", "That backup is on a location that isn't connected."},
      {"NOWHERE@2024-01-02_030405", "That backup is on a location that isn't connected."},
  };
  for (const auto& [id, text] : cases) EXPECT_EQ(resolve_backup_dir(app(), id).error(), text) << id;

  // With every location connected, it simply is not there.
  fs::create_directories(b);
  EXPECT_EQ(resolve_backup_dir(app(), "NOWHERE").error(), "That backup could not be found.");
  EXPECT_EQ(resolve_backup_dir(app(), "NOWHERE@T").error(), "That backup could not be found.");

  // No locations at all.
  write_settings("{}");
  EXPECT_EQ(resolve_backup_dir(app(), "DEV").error(), "That backup could not be found.");
}

TEST_F(ResolveBackupDir, LocateRefusesPartsOutsideTheLayout) {
  fs::create_directories(a / "archives" / "DEV" / "T");
  EXPECT_EQ(locate_backup_dir(app(), "DEV", "T"), a / "archives" / "DEV" / "T");
  EXPECT_EQ(locate_backup_dir(app(), "..", std::nullopt).error(), "Invalid device id: ..");
  EXPECT_EQ(locate_backup_dir(app(), "archives/DEV", std::nullopt).error(), "Invalid device id: archives/DEV");
  EXPECT_EQ(locate_backup_dir(app(), "DEV", "../T").error(), "Invalid archive id: DEV@../T");
}

}  // namespace
}  // namespace vlm::archive
