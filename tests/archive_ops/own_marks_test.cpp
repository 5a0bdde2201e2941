// A storage location shared with another local user (a group-writable folder, a drive mounted so
// that everyone may write): his renames of the user's folders to the sweeps' marked names are left
// byte for byte by the user's next deletion and start. One folder reached by two paths is one
// location and one copy. Stray folders of any name are listed and removed by their bytes.

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "archive/backup_dirs.hpp"
#include "archive/leftover_marks.hpp"
#include "archive/leftovers.hpp"
#include "archive/locations.hpp"
#include "archive/partial_writes.hpp"
#include "archive_ops/archive_listing.hpp"
#include "archive_ops/create_archive.hpp"
#include "archive_ops/delete_archive.hpp"
#include "archive_ops/verify_archive.hpp"
#include "archive_ops_support.hpp"
#include "support/files.hpp"
#include "util/atomic_file.hpp"
#include "util/dir_fd.hpp"
#include "util/text.hpp"

namespace vlm::archive::testing {
namespace {

using vlm::testing::write_file;

constexpr uid_t other_user = 65534;
constexpr std::string_view kept_stamp = "2024-05-01_120000";
constexpr std::string_view deleted_stamp = "2024-05-02_120000";
const std::string hex = "0123456789abcdef01234567";

// `work` in a child process as the other user, a member of the location's group (the tests run as
// root, the user whose files these are); true when it succeeded.
bool as_other_user(const std::function<bool()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(other_user, other_user, other_user) != 0 ||
        ::setresuid(other_user, other_user, other_user) != 0) {
      ::_exit(2);
    }
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A folder of the share: the user's, writable by its group (2775), as a family or team share is.
void share(const fs::path& folder) {
  ASSERT_EQ(::chown(folder.c_str(), 0, other_user), 0) << folder;
  ASSERT_EQ(::chmod(folder.c_str(), 02775), 0) << folder;
}

void make_old(const fs::path& path) {
  const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
}

std::string archive_id(std::string_view stamp) { return std::string(udid) + "@" + std::string(stamp); }

struct SharedLocation {
  SharedLocation() : written(write_live_backup(sandbox, Encryption::plain)) {
    for (const auto stamp : {kept_stamp, deleted_stamp}) {
      ArchiveBuildHooks hooks;
      hooks.timestamp = [stamp] { return std::string(stamp); };
      EXPECT_TRUE(create_archive(written.dir, device(), udid, std::nullopt, hooks));
    }
    write_file(root() / "notes.txt", "the user's notes in the share");
    // The way to the share is open to every user, as /srv or /media is.
    fs::permissions(sandbox.root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const fs::path& folder : {root().parent_path(), root(), root() / "archives", device()}) share(folder);
  }
  fs::path root() const { return sandbox.storage_root(); }
  fs::path device() const { return root() / "archives" / std::string(udid); }

  ArchiveSandbox sandbox;
  fixtures::WrittenBackup written;
};

// The other user renames one of the user's entries to a marked name; the user then deletes an
// archive (where it is still to be found) and starts the application again. What was renamed is
// left as it was, byte for byte, under the name he gave it.
TEST(OwnMarks, AnotherUsersRenameToAMarkedNameIsNeverSwept) {
  struct Row {
    std::string what;
    std::string from;  // relative to the location root
    std::string to;
    bool deletion_finds_the_archive;
  };
  const std::string device = "archives/" + std::string(udid) + "/";
  const std::vector<Row> rows = {
      {"the live backup to .deleting-", std::string(udid), ".deleting-" + std::string(udid) + "-x", true},
      {"the archives folder to .deleting-", "archives", ".deleting-archives-x", false},
      {"an archive to .tmp-", device + std::string(kept_stamp), device + ".tmp-" + std::string(kept_stamp) + "-x",
       true},
      {"an archive to .deleting-", device + std::string(kept_stamp), device + ".deleting-x", true},
      {"the device's archives to .import-tmp-", "archives/" + std::string(udid), "archives/.import-tmp-x", false},
      {"a file of the user's to a partial write", "notes.txt", "notes.txt.partial-" + hex, true},
      {"a file of the user's to the write test", "notes.txt", "../.velmarinth-write-test", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const SharedLocation shared;
    const fs::path root = shared.root();
    const fs::path from = root / row.from;
    const fs::path to = root / row.to;
    make_old(from);  // as a file long there is, past the settling of a write under way
    ASSERT_TRUE(as_other_user([&] { return ::rename(from.c_str(), to.c_str()) == 0; }));
    const auto before = fs::is_directory(to) ? vlm::testing::tree_snapshot(to) : std::map<std::string, std::string>{};
    const std::string bytes_before = fs::is_regular_file(to) ? util::read_file(to).value() : "";

    auto deleted = delete_archive_contents(connected_locations({root.string()}), archive_id(deleted_stamp));
    EXPECT_EQ(deleted.has_value(), row.deletion_finds_the_archive) << (deleted ? "" : deleted.error());
    // The start: both sweeps, as the window runs them.
    remove_location_leftovers(root);
    sweep_leftover_partial_writes(shared.sandbox.app());

    if (!fs::exists(fs::symlink_status(to))) {
      ADD_FAILURE() << "swept: " << to;
      continue;
    }
    if (fs::is_directory(to)) {
      EXPECT_EQ(vlm::testing::tree_snapshot(to), before);
      EXPECT_FALSE(before.empty());
    } else {
      EXPECT_EQ(util::read_file(to).value(), bytes_before);
    }
    if (row.deletion_finds_the_archive) {
      EXPECT_FALSE(fs::exists(shared.device() / std::string(deleted_stamp)));
    }
  }
}

// What the application marked itself still goes: a deletion killed after its rename, and a record
// written just before a rename that a kill then kept from happening (dropped, nothing removed).
TEST(OwnMarks, ARecordedLeftoverGoesAndARecordWithoutItsEntryIsDropped) {
  const SharedLocation shared;
  const fs::path root = shared.root();
  const fs::path marks = shared.sandbox.config_dir() / "com.velmarinth.app" / "leftover-marks.json";
  // The deletion's rename of the archive, recorded first, then the process gone.
  const util::UniqueFd device_fd(::open(shared.device().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat archive {};
  ASSERT_EQ(::stat((shared.device() / std::string(deleted_stamp)).c_str(), &archive), 0);
  const std::string marked = ".deleting-" + std::string(deleted_stamp) + "-" + hex;
  ASSERT_TRUE(record_marked_entry(device_fd.get(), marked, archive));
  fs::rename(shared.device() / std::string(deleted_stamp), shared.device() / marked);
  // A record of a rename that never came, a minute old; and a planted folder of the same name
  // would not match its inode either.
  ASSERT_TRUE(record_marked_entry(device_fd.get(), ".deleting-never-" + hex, archive));
  {
    Json document = Json::parse(util::read_file(marks).value());
    for (auto& entry : document["marks"]) entry["at"] = static_cast<std::int64_t>(std::time(nullptr)) - 120;
    ASSERT_TRUE(util::write_file_atomic(marks, document.dump()));
  }

  remove_location_leftovers(root);

  EXPECT_FALSE(fs::exists(shared.device() / marked));
  EXPECT_TRUE(fs::is_directory(shared.device() / std::string(kept_stamp)));
  EXPECT_EQ(Json::parse(util::read_file(marks).value())["marks"], Json::array()) << "both records are dropped";
}

// A prepared drive whose `archives` is a link to the user's default location's: it keeps no copy.
// The archive is listed once, the drive's "copy" is refused by verification, and deleting the home
// copy is a deletion of the only copy there is.
TEST(OneFolderOneCopy, ALinkedArchivesFolderIsNoSecondCopy) {
  const ArchiveSandbox sandbox;
  const auto written = write_live_backup(sandbox, Encryption::plain);
  const fs::path home = sandbox.storage_root();
  ArchiveBuildHooks hooks;
  hooks.timestamp = [] { return std::string(kept_stamp); };
  ASSERT_TRUE(create_archive(written.dir, home / "archives" / std::string(udid), udid, std::nullopt, hooks));
  const fs::path drive = sandbox.root() / "prepared drive" / "Velmarinth Backups";
  fs::create_directories(drive);
  fs::create_directory_symlink(home / "archives", drive / "archives");
  sandbox.write_settings({home, drive});

  const auto listed = list_archives(sandbox.app());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].location, home.string());
  EXPECT_TRUE(list_stray_archives(sandbox.app()).empty());

  const std::string drive_copy = archive_copy_id(archive_id(kept_stamp), drive.string());
  auto verified = verify_archive(sandbox.app(), drive_copy);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), util::link_refusal_text(drive / "archives"));
  EXPECT_TRUE(verify_archive(sandbox.app(), archive_id(kept_stamp))) << "the one copy, named plainly";
  EXPECT_EQ(resolve_backup_dir(sandbox.app(), drive_copy).error(), util::link_refusal_text(drive / "archives"));

  // A link one level down, at the device folder, is no copy either.
  fs::remove(drive / "archives");
  fs::create_directories(drive / "archives");
  fs::create_directory_symlink(home / "archives" / std::string(udid), drive / "archives" / std::string(udid));
  EXPECT_EQ(list_archives(sandbox.app()).size(), 1u);
  EXPECT_EQ(verify_archive(sandbox.app(), drive_copy).error(),
            util::link_refusal_text(drive / "archives" / std::string(udid)));
  EXPECT_TRUE(delete_archive_contents(connected_locations({home.string(), drive.string()}), archive_id(kept_stamp)));
  EXPECT_TRUE(list_archives(sandbox.app()).empty());
}

// One folder chosen again under a second path is refused; settings that already hold both list its
// archives once.
TEST(OneFolderOneCopy, ALocationAddedTwiceUnderTwoPathsIsOneLocation) {
  const ArchiveSandbox sandbox;
  const auto written = write_live_backup(sandbox, Encryption::plain);
  const fs::path chosen = sandbox.root() / "drive";
  const fs::path root = sandbox.storage_root();
  ArchiveBuildHooks hooks;
  hooks.timestamp = [] { return std::string(kept_stamp); };
  ASSERT_TRUE(create_archive(written.dir, root / "archives" / std::string(udid), udid, std::nullopt, hooks));
  sandbox.write_settings({root});

  const fs::path linked = sandbox.root() / "linked drive";
  fs::create_directory_symlink(chosen, linked);
  std::vector<fs::path> second_paths{linked};
  const fs::path bound = sandbox.root() / "bound drive";
  fs::create_directories(bound);
  // A bind mount where this machine allows one (root in a container may not).
  const bool mounted = ::mount(chosen.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) == 0;
  // Undone however the test ends, before the sandbox is removed.
  const std::unique_ptr<const fs::path, void (*)(const fs::path*)> unmount(
      mounted ? &bound : nullptr, [](const fs::path* path) { ::umount2(path->c_str(), MNT_DETACH); });
  if (mounted) second_paths.push_back(bound);
  for (const auto& second : second_paths) {
    SCOPED_TRACE(second.string());
    auto added = add_location(sandbox.app(), second.string());
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "That folder is already a storage location (" + root.string() + ").");
    EXPECT_EQ(location_roots(sandbox.app()), std::vector<std::string>{root.string()});

    sandbox.write_settings({root, second / "Velmarinth Backups"});
    const auto listed = list_archives(sandbox.app());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].location, root.string());
    EXPECT_TRUE(verify_archive(sandbox.app(), archive_id(kept_stamp))) << "one copy, not two to choose from";
    sandbox.write_settings({root});
  }
}

// A copy of an archive folder under a name that is not UTF-8, and one inside a device folder named
// "My Phone": both listed, shown escaped, and removed by the bytes their handles carry.
TEST(StrayNames, StraysOfAnyNameAreRemovedByTheirBytes) {
  const ArchiveSandbox sandbox;
  const auto written = write_live_backup(sandbox, Encryption::plain);
  const fs::path root = sandbox.storage_root();
  const fs::path device = root / "archives" / std::string(udid);
  ArchiveBuildHooks hooks;
  hooks.timestamp = [] { return std::string(kept_stamp); };
  ASSERT_TRUE(create_archive(written.dir, device, udid, std::nullopt, hooks));
  sandbox.write_settings({root});
  const std::string odd_name = std::string(kept_stamp) + " \xff\xfe copy";
  fs::copy(device / std::string(kept_stamp), device / odd_name, fs::copy_options::recursive);
  fs::create_directories(root / "archives" / "My Phone");
  fs::copy(device / std::string(kept_stamp), root / "archives" / "My Phone" / "backup", fs::copy_options::recursive);

  auto strays = list_stray_archives(sandbox.app());
  ASSERT_EQ(strays.size(), 2u);
  std::map<std::string, StrayArchiveFolder> by_udid;
  for (const auto& stray : strays) by_udid[stray.udid] = stray;
  ASSERT_TRUE(by_udid.contains("My Phone"));
  ASSERT_TRUE(by_udid.contains(std::string(udid)));
  EXPECT_EQ(by_udid[std::string(udid)].folder, std::string(kept_stamp) + " \\xff\\xfe copy");
  EXPECT_EQ(by_udid["My Phone"].folder, "backup");
  EXPECT_TRUE(Json(strays).dump().size() > 0) << "the listing is valid JSON text";

  for (const auto& stray : strays) {
    SCOPED_TRACE(stray.udid + "/" + stray.folder);
    const auto udid_bytes = util::bytes_of_hex(stray.udid_handle);
    const auto folder_bytes = util::bytes_of_hex(stray.folder_handle);
    ASSERT_TRUE(udid_bytes && folder_bytes);
    auto removed = remove_stray_archive(sandbox.app(), stray.location, *udid_bytes, *folder_bytes);
    EXPECT_TRUE(removed) << (removed ? "" : removed.error());
  }
  EXPECT_TRUE(list_stray_archives(sandbox.app()).empty());
  EXPECT_FALSE(fs::exists(device / odd_name));
  EXPECT_FALSE(fs::exists(root / "archives" / "My Phone")) << "the folder no device is named by goes with it";
  EXPECT_TRUE(fs::is_directory(device / std::string(kept_stamp)));
  EXPECT_EQ(list_archives(sandbox.app()).size(), 1u);
}

}  // namespace
}  // namespace vlm::archive::testing
