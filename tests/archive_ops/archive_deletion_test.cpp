// delete_archive over two storage locations: which folders go, which stay, and what is refused.

#include <gtest/gtest.h>

#include "archive/backup_dirs.hpp"
#include "archive/device_busy.hpp"
#include "archive_ops/delete_archive.hpp"
#include "archive_ops_support.hpp"

namespace vlm::archive::testing {
namespace {

using vlm::testing::write_file;

constexpr std::string_view t1 = "2024-05-01_120000";
constexpr std::string_view t2 = "2024-05-02_120000";

// The fixture sets up two configured locations and builds archives as bare folders,
// root/archives/udid/timestamp. Tests fill them through the static helpers, delete through
// remove(), then look at the disk, since the result itself tells no more than whether the live
// backup went too.
class Deletion : public ::testing::Test {
 protected:
  // Runs after sandbox_ is built, although that member is declared last. The second root is named
  // here but not created, so until a test writes into it, it is like an unplugged drive.
  Deletion() { sandbox_.write_settings({first(), second()}); }

  fs::path first() const { return sandbox_.storage_root(); }
  fs::path second() const { return sandbox_.root() / "usb" / "Velmarinth Backups"; }
  static fs::path live(const fs::path& root) { return root / std::string(udid); }
  static fs::path device_archives(const fs::path& root) { return root / "archives" / std::string(udid); }
  static fs::path archive(const fs::path& root, std::string_view timestamp) {
    return device_archives(root) / std::string(timestamp);
  }
  // An empty JSON object is record enough here: the deletions below succeed with it, so the
  // archive is found by its folder and not by what its record says.
  static void make_archive(const fs::path& root, std::string_view timestamp) {
    write_file(archive(root, timestamp) / "archive.json", "{}");
    write_file(archive(root, timestamp) / "00" / "0011", "x");
  }
  static void make_live(const fs::path& root) { write_file(live(root) / "Manifest.db", "live"); }
  static std::string id(std::string_view timestamp) { return std::string(udid) + "@" + std::string(timestamp); }

  std::expected<DeleteArchiveResult, std::string> remove(std::string_view timestamp) const {
    return delete_archive(sandbox_.app(), id(timestamp));
  }

  ArchiveSandbox sandbox_;
};

TEST_F(Deletion, OneOfTwoArchivesLeavesTheRest) {
  make_live(first());
  make_archive(first(), t1);
  make_archive(first(), t2);
  const auto result = remove(t1);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->removed_live_backup);
  EXPECT_FALSE(fs::exists(archive(first(), t1)));
  EXPECT_TRUE(fs::exists(archive(first(), t2)));
  EXPECT_TRUE(fs::exists(live(first())));
  // Deleting the same id again is an error, not a silent success.
  EXPECT_EQ(remove(t1).error(), "That archive no longer exists.");
}

TEST_F(Deletion, LastArchiveTakesTheLiveBackupOfItsLocationOnly) {
  make_live(first());
  make_live(second());
  make_archive(second(), t1);
  const auto result = remove(t1);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->removed_live_backup);
  // The location is judged by itself: second() has lost its last archive, so its live backup and
  // its device folder under archives go, while first() has no archives at all and keeps its live
  // backup.
  EXPECT_FALSE(fs::exists(live(second())));
  EXPECT_FALSE(fs::exists(device_archives(second())));
  EXPECT_TRUE(fs::exists(live(first())));
  EXPECT_EQ(util::to_compact_json(Json(*result)), R"({"removed_live_backup":true})");
}

TEST_F(Deletion, LastArchiveWithoutALiveBackupStillRemovesTheEmptyFolder) {
  make_archive(first(), t1);
  const auto result = remove(t1);
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->removed_live_backup);
  // The device's folder under archives goes with its last archive even when there is no live
  // backup to remove.
  EXPECT_FALSE(fs::exists(device_archives(first())));
}

// Two locations holding the same archive: a plain id names neither copy; a copy id takes its own
// copy only, and the other location's live backup stays.
TEST_F(Deletion, OnlyTheNamedCopyGoes) {
  make_archive(first(), t1);
  make_archive(second(), t1);
  make_live(first());
  // The refusal names both roots in settings order, and the next check shows that nothing was
  // deleted before it.
  EXPECT_EQ(remove(t1).error(), "That archive is kept in more than one location (" + first().string() + ", " +
                                    second().string() + "). Choose the copy in the archive list.");
  EXPECT_TRUE(fs::exists(archive(first(), t1)));
  const auto result = delete_archive(sandbox_.app(), archive_copy_id(id(t1), second().string()));
  ASSERT_TRUE(result) << result.error();
  // False although this was the last archive on second(): the live backup lies on first(), which a
  // copy id for second() does not reach.
  EXPECT_FALSE(result->removed_live_backup);
  EXPECT_TRUE(fs::exists(archive(first(), t1)));
  EXPECT_FALSE(fs::exists(archive(second(), t1)));
  EXPECT_TRUE(fs::exists(live(first())));
}

TEST_F(Deletion, StrayEntriesAreNoArchives) {
  make_live(first());
  make_archive(first(), t1);
  // Neither the file nor the empty folder counts as a remaining archive, so t1 is the last one and
  // the live backup goes. The device folder stays, because notes.txt is still in it.
  write_file(device_archives(first()) / "notes.txt", "stray");
  fs::create_directories(device_archives(first()) / "empty-folder");
  const auto result = remove(t1);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->removed_live_backup);
  EXPECT_FALSE(fs::exists(live(first())));
  EXPECT_TRUE(fs::exists(device_archives(first()) / "notes.txt"));
}

TEST_F(Deletion, Refusals) {
  make_live(first());
  make_archive(first(), t1);
  EXPECT_EQ(delete_archive(sandbox_.app(), udid).error(), "Not an archive id (need <udid>@<timestamp>).");
  // This id has its @, so it passes the shape check above and is refused for its content, a slash
  // in the device part.
  EXPECT_EQ(delete_archive(sandbox_.app(), "x/y@z").error(), "Invalid archive id: x/y@z");
  {
    // The claim is held for this block alone, so the busy refusal cannot mask the answer checked
    // after it.
    auto claim = claim_device(udid, first());
    ASSERT_TRUE(claim);
    EXPECT_EQ(remove(t1).error(), device_busy_text);
    EXPECT_TRUE(fs::exists(archive(first(), t1)));
  }
  // An archive on a location that is not connected is not found.
  fs::remove_all(first());
  // This root is not in the settings, so a matching archive on it is not found either.
  make_archive(sandbox_.root() / "elsewhere", t1);
  EXPECT_EQ(remove(t1).error(), "That archive no longer exists.");
}

}  // namespace
}  // namespace vlm::archive::testing
