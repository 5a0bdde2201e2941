// Storage locations: preparing a chosen folder, the default root rules, the device's root and
// the cloud-sync hint.

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "archive/backup_dirs.hpp"
#include "archive/locations.hpp"
#include "archive/settings.hpp"
#include "storage_env.hpp"

namespace vlm::archive {
namespace {

using testing::StorageTest;
namespace fs = std::filesystem;

using PrepareLocation = StorageTest;

// Compares paths as written, without touching the disk. The table below uses it to tell rows that
// start with the nested root from rows where its appearance would be an error.
bool contains_nested(const std::vector<fs::path>& roots, const fs::path& nested) {
  return std::ranges::find(roots, nested) != roots.end();
}

// One call both tests that the folder can be written and makes the root inside it, so the checks
// cover the returned path, the new folder and the absence of a leftover test file.
TEST_F(PrepareLocation, MakesTheBackupsFolderAndRemovesTheTestFile) {
  const fs::path dir = folder("drive");
  const auto root = prepare_location(dir.string());
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, dir / "Velmarinth Backups");
  EXPECT_TRUE(fs::is_directory(*root));
  EXPECT_FALSE(fs::exists(dir / ".velmarinth-write-test"));
  // An existing root is fine, and a chosen "Velmarinth Backups" folder is the root itself.
  EXPECT_EQ(prepare_location(dir.string()), dir / "Velmarinth Backups");
  // Feeding the returned root back in must give the same path. Appending the name again would put
  // a second root inside the first each time a user chose the folder they already have.
  EXPECT_EQ(prepare_location(root->string()), *root);
  EXPECT_FALSE(fs::exists(*root / "Velmarinth Backups"));
}

// The user picks the "Velmarinth Backups" folder the page shows, rather than the folder holding it.
using BackupsFolderChosen = StorageTest;

// Each row starts from a clean drive, records its earlier settings, makes one choice, then
// compares the saved settings, the default root and the location list with what the row expects.
TEST_F(BackupsFolderChosen, IsTheRootAndAnOldNestedRootKeepsWorking) {
  const fs::path drive = folder("drive");
  const fs::path backups = drive / "Velmarinth Backups";
  const fs::path nested = backups / "Velmarinth Backups";
  // Builds whole settings with the roots in the given order and no device assignments, so one
  // comparison also catches a duplicate entry, a changed order or a moved default.
  const auto settings_of = [](const std::vector<fs::path>& roots, const fs::path& default_root) {
    Settings settings{.default_location = default_root.string()};
    for (const auto& root : roots) settings.locations.push_back(root.string());
    return settings;
  };
  struct Case {
    const char* what;
    std::vector<fs::path> recorded;  // settings before, the first one the default
    bool set_storage_dir;            // else add_location
    std::string chosen;
    // Needs a default location in every row, because the loop dereferences it without a check.
    Settings expected;
  };
  // For example, "the drive after it" records drive/Velmarinth Backups and then chooses drive.
  // That resolves to the same root, so the list keeps one entry instead of gaining a second.
  const std::vector<Case> cases = {
      {"added", {}, false, backups.string(), settings_of({backups}, backups)},
      {"added with a final slash", {}, false, backups.string() + "/", settings_of({backups}, backups)},
      {"chosen as the storage folder", {}, true, backups.string(), settings_of({backups}, backups)},
      {"after the drive itself", {backups}, false, backups.string(), settings_of({backups}, backups)},
      {"the drive after it", {backups}, false, drive.string(), settings_of({backups}, backups)},
      {"a name of other letter case is no root",
       {},
       false,
       (drive / "velmarinth backups").string(),
       settings_of({drive / "velmarinth backups" / "Velmarinth Backups"},
                   drive / "velmarinth backups" / "Velmarinth Backups")},
      // Settings of an earlier build, which nested a root inside the chosen one.
      {"added over an old nested root", {nested}, false, backups.string(), settings_of({nested}, nested)},
      {"chosen over an old nested root", {nested}, true, backups.string(), settings_of({nested}, nested)},
      {"beside another default",
       {drive / "other" / "Velmarinth Backups", nested},
       false,
       backups.string(),
       settings_of({drive / "other" / "Velmarinth Backups", nested}, drive / "other" / "Velmarinth Backups")},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    // The rows share one drive folder and one settings file, so both go first. Otherwise a root
    // left by the row before could be mistaken for one this row nested.
    fs::remove_all(drive);
    fs::remove(settings_file());
    fs::create_directories(backups);
    // Both spellings exist in every row, since a chosen folder must already be there: preparing a
    // missing one is refused.
    fs::create_directories(drive / "velmarinth backups");
    for (const auto& root : test.recorded) fs::create_directories(root);
    // Rows with nothing recorded start without a settings file, which makes the chosen folder the
    // first location and therefore the default.
    if (!test.recorded.empty()) {
      ASSERT_TRUE(save_settings(app(), settings_of(test.recorded, test.recorded.front())));
    }
    if (test.set_storage_dir) {
      auto info = set_storage_dir(app(), test.chosen);
      ASSERT_TRUE(info) << info.error();
      EXPECT_EQ(info->path, *test.expected.default_location);
      EXPECT_FALSE(info->missing);
    } else {
      auto added = add_location(app(), test.chosen);
      ASSERT_TRUE(added) << added.error();
    }
    EXPECT_EQ(load_settings(app()), test.expected);
    // Rows that record the nested root had it created by the loop above, so its absence can only
    // be checked in the others.
    if (!contains_nested(test.recorded, nested)) {
      EXPECT_FALSE(fs::exists(nested)) << "a root was nested inside the chosen one";
    }
    // Whatever the settings name is where the archives go and what the page lists.
    EXPECT_EQ(default_storage_root(app()), fs::path(*test.expected.default_location));
    // The list must follow the order of the settings. The size is asserted first because the loop
    // indexes both lists with the same counter.
    const auto listed = list_locations(app());
    ASSERT_EQ(listed.size(), test.expected.locations.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
      EXPECT_EQ(listed[i].root, test.expected.locations[i]);
      EXPECT_TRUE(listed[i].connected);
    }
  }
}

// Each failure keeps its own text: not a folder, not writable, or a backups folder that can't be
// created.
TEST_F(PrepareLocation, Failures) {
  const fs::path file = temp() / "a-file";
  ASSERT_TRUE(util::write_file_atomic(file, "x"));
  // A folder where the test file goes: even root cannot write it.
  const fs::path blocked = folder("blocked");
  // Opening a directory for writing fails with "Is a directory" whatever the user's rights, so
  // this row also works where permissions would not stop root.
  fs::create_directories(blocked / ".velmarinth-write-test");
  // A file where the backups folder goes.
  const fs::path occupied = folder("occupied");
  ASSERT_TRUE(util::write_file_atomic(occupied / "Velmarinth Backups", "x"));

  const std::pair<std::string, std::string> cases[] = {
      {(temp() / "missing").string(), "Not a folder: " + (temp() / "missing").string()},
      {file.string(), "Not a folder: " + file.string()},
      {"", "Not a folder: "},
      {blocked.string(), "That location isn't writable: Is a directory (os error 21)"},
  };
  for (const auto& [dir, text] : cases) EXPECT_EQ(prepare_location(dir).error(), text) << dir;
  // The system's own text for a file in the way (EEXIST or ENOTDIR, by library).
  const auto occupied_error = prepare_location(occupied.string()).error();
  // Only the fixed start and the presence of an error number are checked, because the system's
  // wording in between may differ.
  EXPECT_TRUE(occupied_error.starts_with("Couldn't create the folder: ")) << occupied_error;
  EXPECT_NE(occupied_error.find("(os error"), std::string::npos) << occupied_error;
  // A location that fails the write test must not be left with an empty backups folder in it.
  EXPECT_FALSE(fs::exists(blocked / "Velmarinth Backups"));
}

TEST_F(PrepareLocation, FolderWithoutWritePermission) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root writes regardless of permissions: ctest runs this through tests/unprivileged.sh";
  const fs::path dir = folder("read-only");
  // Read and search rights stay, so the path still counts as a folder and the refusal comes from
  // the write itself.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  const auto prepared = prepare_location(dir.string());
  // Rights are restored before the assertion, which returns from the test when it fails and would
  // leave the folder read-only.
  fs::permissions(dir, fs::perms::owner_all);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "That location isn't writable: Permission denied (os error 13)");
}

using DefaultStorageRoot = StorageTest;

// A documents folder is configured as well, so this also shows which one wins: the existing
// backups folder becomes the root itself, with no Velmarinth Backups folder made in either place.
TEST_F(DefaultStorageRoot, AdoptsTheApplicationsOwnBackupsFolderWhenItHoldsSomething) {
  const fs::path backups = config_dir() / "backups";
  fs::create_directories(backups / "00008030-ABC");
  set_documents(folder("Documents"));
  EXPECT_EQ(default_storage_root(app()), backups);
  EXPECT_EQ(load_settings(app()), (Settings{.locations = {backups.string()}, .default_location = backups.string()}));
  EXPECT_FALSE(fs::exists(backups / "Velmarinth Backups"));
  EXPECT_FALSE(fs::exists(temp() / "Documents" / "Velmarinth Backups"));
}

// The documents folder is used unless it is unset or its path contains OneDrive in any letter
// case; then the root goes in the home folder. "Users/oNeDrIvE/Documents", for instance, gives
// home/Velmarinth Backups.
TEST_F(DefaultStorageRoot, WhereTheFirstLocationIsMade) {
  struct Case {
    const char* name;
    std::optional<std::string> documents;  // below the test folder; none: not configured
    bool empty_backups_folder;
    std::string expected_parent;  // below the test folder
  };
  const Case cases[] = {
      {"documents", "Documents", false, "Documents"},
      {"an empty backups folder is passed over", "Documents", true, "Documents"},
      {"documents made when missing", "Docs/Nested", false, "Docs/Nested"},
      {"no documents folder", std::nullopt, false, "home"},
      {"documents synced by OneDrive", "OneDrive/Documents", false, "home"},
      {"any letter case", "ONEDRIVE - Contoso/Documents", false, "home"},
      {"mixed case", "Users/oNeDrIvE/Documents", false, "home"},
  };
  for (const auto& row : cases) {
    // Settings, the documents setting and the home root from the previous row are cleared, since a
    // recorded default would answer before the rule under test is reached.
    fs::remove_all(config_dir());
    fs::remove(temp() / "config" / "user-dirs.dirs");
    fs::remove_all(home() / "Velmarinth Backups");
    if (row.documents) set_documents(temp() / *row.documents);
    if (row.empty_backups_folder) fs::create_directories(config_dir() / "backups");

    const fs::path expected = temp() / row.expected_parent / "Velmarinth Backups";
    // This call does more than answer: it makes the folder and saves the settings, so the two
    // checks after it depend on it running first.
    EXPECT_EQ(default_storage_root(app()), expected) << row.name;
    EXPECT_TRUE(fs::is_directory(expected)) << row.name;
    EXPECT_EQ(load_settings(app()), (Settings{.locations = {expected.string()}, .default_location = expected.string()}))
        << row.name;
    // From now on the recorded default answers.
    EXPECT_EQ(default_storage_root(app()), expected) << row.name;
  }
}

TEST_F(DefaultStorageRoot, NothingCanBeMade) {
  // Home and documents are files, so no folder can be made in either.
  const fs::path file = temp() / "a-file";
  ASSERT_TRUE(util::write_file_atomic(file, "x"));
  set_documents(file);
  // Home is the other place a first root can go, so it has to be unusable too for the search to
  // end with nothing.
  testing::ScopedVariable home_variable("HOME", file.string());
  const auto root = default_storage_root(app());
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "No archive location chosen yet. Pick a folder for your archives first.");
  EXPECT_EQ(get_storage_info(app()), std::nullopt);
  // A failed search records nothing, so no unusable default is left behind in the settings.
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(DefaultStorageRoot, AnUnpluggedDefaultIsNotReplaced) {
  const fs::path present = folder("present");
  const std::string gone = (temp() / "unplugged").string();
  // The connected folder is listed first and the missing one is the default, so quietly falling
  // back to any connected location would show up here.
  write_settings(R"({"locations":[")" + present.string() + R"(",")" + gone + R"("],"default_location":")" + gone +
                 R"("})");
  const auto root = default_storage_root(app());
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "Archive location isn't available: " + gone + ". Is the drive connected?");

  // Without a default, the first location is the candidate.
  write_settings(R"({"locations":[")" + gone + R"(",")" + present.string() + R"("]})");
  EXPECT_EQ(default_storage_root(app()).error(),
            "Archive location isn't available: " + gone + ". Is the drive connected?");
  // The folder coming back is enough: the same settings now resolve, with nothing to choose again.
  fs::create_directories(gone);
  EXPECT_EQ(default_storage_root(app()), fs::path(gone));
}

using DeviceStorageRoot = StorageTest;

// Covers an assigned device, an unassigned one and one whose assigned folder is missing. The last
// gets an error even though the default location is connected, so its backups are not silently
// sent elsewhere.
TEST_F(DeviceStorageRoot, AssignedRootThenDefault) {
  const fs::path a = folder("a");
  const fs::path b = folder("b");
  write_settings(R"({"locations":[")" + a.string() + R"(",")" + b.string() + R"("],"default_location":")" + a.string() +
                 R"(","device_locations":{"DEV-B":")" + b.string() + R"(","DEV-GONE":")" + (temp() / "gone").string() +
                 R"("}})");
  EXPECT_EQ(device_storage_root(app(), "DEV-B"), b);
  EXPECT_EQ(device_storage_root(app(), "OTHER"), a);
  EXPECT_EQ(device_storage_root(app(), "dev-b"), a);  // UDIDs match exactly
  EXPECT_EQ(
      device_storage_root(app(), "DEV-GONE").error(),
      "This device's backup location isn't available: " + (temp() / "gone").string() + ". Is the drive connected?");

  // Forgetting the location keeps the assignment in force while its folder exists.
  ASSERT_TRUE(forget_location(app(), b.string()));
  // Only the location list loses the folder. The device's assignment is stored separately, which
  // is why the next lookup still finds it.
  EXPECT_EQ(location_roots(app()), std::vector<std::string>{a.string()});
  EXPECT_EQ(device_storage_root(app(), "DEV-B"), b);
}

// The input order c, b, a is not alphabetical, so sorting would be noticed. The missing b and the
// path that is a plain file are dropped, leaving c and then a.
TEST_F(DeviceStorageRoot, ConnectedLocationsKeepOrder) {
  const fs::path a = folder("a");
  const fs::path c = folder("c");
  const std::vector<std::string> roots = {c.string(), (temp() / "b").string(), a.string(),
                                          (temp() / "a-file").string()};
  ASSERT_TRUE(util::write_file_atomic(temp() / "a-file", "x"));
  EXPECT_EQ(connected_locations(roots), (std::vector<fs::path>{c, a}));
}

// Matching ignores letter case and goes by a fixed order of services, not by position in the path:
// "/home/me/Dropbox/OneDrive" gives OneDrive although Dropbox comes first. The row with UTF-8
// bytes checks that a non-ASCII folder name doesn't disturb the match.
TEST(CloudSyncHint, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/Users/me/Library/Mobile Documents/com~apple~CloudDocs/Backups", "iCloud Drive"},
      {"/home/me/com~apple~clouddocs", "iCloud Drive"},
      {"/home/me/MOBILE DOCUMENTS/x", "iCloud Drive"},
      {"/home/me/iCloudDrive", std::nullopt},  // one word: none of the texts
      {"/home/me/OneDrive - Contoso/Backups", "OneDrive"},
      {"/home/me/Dropbox/Backups", "Dropbox"},
      {"/home/me/OneDrive/Dropbox", "OneDrive"},  // tested in order
      {"/home/me/Dropbox/OneDrive", "OneDrive"},
      {"/home/me/Google Drive", "Google Drive"},
      {"/home/me/GoogleDrive", "Google Drive"},
      {"/media/me/My Drive/x", "Google Drive"},
      {"/media/\xC3\x89MILE/DROPBOX", "Dropbox"},
      {"/media/me/Backups", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [dir, hint] : cases) EXPECT_EQ(cloud_sync_hint(dir), hint) << dir;
}

}  // namespace
}  // namespace vlm::archive
