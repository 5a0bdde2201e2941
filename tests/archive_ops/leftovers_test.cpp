// The sweep of marked leftovers: what an ended process left goes, what a running one works in
// stays, and a link under a marked name is removed without reaching what it points at.

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "archive/leftover_marks.hpp"
#include "archive/leftovers.hpp"
#include "archive/partial_writes.hpp"
#include "archive_ops_support.hpp"
#include "support/files.hpp"
#include "util/file_lock.hpp"

namespace vlm::archive::testing {
namespace {

using vlm::testing::write_file;

// Records `path` as an entry this application marked, as the work that renamed it did first.
void record_mark(const fs::path& path) {
  const util::UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
  ASSERT_TRUE(record_marked_entry(parent.get(), path.filename().string(), info));
}

TEST(Leftovers, OnlyWhatNoProcessHoldsIsRemoved) {
  const ArchiveSandbox sandbox;
  const fs::path root = sandbox.storage_root();
  const fs::path device = root / "archives" / std::string(udid);
  const fs::path outside = sandbox.root() / "outside";
  write_file(outside / "keep.txt", "not ours");

  // Left by ended processes, each kind in its own folder.
  write_file(device / ".tmp-2024-01-01_000000-aa" / "00" / "0011", "copied");
  write_file(device / ".tmp-2024-01-01_000000-aa" / "archive.json", "{}");
  write_file(device / ".deleting-2024-01-01_000000-bb" / "Manifest.db", "x");
  write_file(root / ".deleting-00008030-cc" / "Manifest.db", "x");
  write_file(root / "archives" / ".import-tmp-dd" / "checksums.json", "{}");
  fs::create_directory_symlink(outside, device / ".tmp-link");
  for (const fs::path& marked :
       {device / ".tmp-2024-01-01_000000-aa", device / ".deleting-2024-01-01_000000-bb", root / ".deleting-00008030-cc",
        root / "archives" / ".import-tmp-dd", device / ".tmp-link"}) {
    record_mark(marked);
  }
  // Under a marked name, but never recorded: another user's rename, or an earlier version's.
  write_file(device / ".deleting-2024-01-01_000000-ff" / "Manifest.db", "unproven");
  // A build still running in another process (its folder locked), and what is no leftover at all.
  write_file(device / ".tmp-2024-02-02_000000-ee" / "archive.json", "{}");
  auto running = util::lock_descriptor(
      util::UniqueFd(::open((device / ".tmp-2024-02-02_000000-ee").c_str(), O_RDONLY | O_DIRECTORY)),
      util::LockWait::fail_if_held);
  ASSERT_TRUE(running);
  write_file(device / "2024-03-03_000000" / "archive.json", "{}");
  write_file(root / std::string(udid) / "Manifest.db", "live");

  record_mark(device / ".tmp-2024-02-02_000000-ee");

  remove_location_leftovers(root);

  EXPECT_EQ(files_below(root), (std::vector<std::string>{
                                   std::string(udid) + "/Manifest.db",
                                   "archives/" + std::string(udid) + "/.deleting-2024-01-01_000000-ff/Manifest.db",
                                   "archives/" + std::string(udid) + "/.tmp-2024-02-02_000000-ee/archive.json",
                                   "archives/" + std::string(udid) + "/2024-03-03_000000/archive.json",
                               }));
  EXPECT_FALSE(fs::exists(fs::symlink_status(device / ".tmp-link")));
  EXPECT_EQ(files_below(outside), std::vector<std::string>{"keep.txt"});
}

// An old file under `path`: past the minute a write still under way is given.
void write_settled(const fs::path& path, std::string_view contents) {
  write_file(path, contents);
  const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
}

const std::string hex = "0123456789abcdef01234567";

// What a sweep would remove inside a location, planted in a folder of the user's elsewhere.
void plant_marker_names(const fs::path& victim) {
  const std::string device = "archives/" + std::string(udid);
  write_file(victim / ".deleting-00008030-aa" / "Manifest.db", "the user's own");
  write_file(victim / device / ".tmp-2024-01-01_000000-bb" / "archive.json", "{}");
  write_file(victim / device / ".deleting-2024-01-01_000000-cc" / "00" / "0011", "photo");
  write_file(victim / "archives" / ".import-tmp-dd" / "checksums.json", "{}");
  // Recorded as the work that made them would have: only the link keeps the sweeps out.
  for (const fs::path& marked :
       {victim / ".deleting-00008030-aa", victim / device / ".tmp-2024-01-01_000000-bb",
        victim / device / ".deleting-2024-01-01_000000-cc", victim / "archives" / ".import-tmp-dd"}) {
    record_mark(marked);
  }
  write_settled(victim / ("settings.json.partial-" + hex), "{");
  write_settled(victim / ".velmarinth-write-test", "ok");
  write_settled(victim / std::string(udid) / ("Manifest.db.partial-" + hex), "rows");
  write_settled(victim / device / "2024-02-02_000000" / ("archive.json.partial-" + hex), "{");
}

// The location, its `archives` folder, a device's archives folder or a live backup as a link to a
// folder elsewhere that holds names of the sweeps' own: the sweeps use nothing through the link,
// so the folder is byte for byte what it was.
TEST(Leftovers, NothingIsRemovedThroughALinkedLocationOrArchivesFolder) {
  struct Linked {
    const char* name;
    std::function<fs::path(const fs::path& root)> link;  // the link's path for this root
    std::string below;                                   // the victim's folder it points at
  };
  const std::vector<Linked> cases = {
      {"the location folder", [](const fs::path& root) { return root; }, ""},
      {"archives", [](const fs::path& root) { return root / "archives"; }, "archives"},
      {"the device's archives folder", [](const fs::path& root) { return root / "archives" / std::string(udid); },
       "archives/" + std::string(udid)},
      {"a live backup", [](const fs::path& root) { return root / std::string(udid); }, std::string(udid)},
  };
  for (const auto& linked : cases) {
    SCOPED_TRACE(linked.name);
    const ArchiveSandbox sandbox;
    const fs::path root = sandbox.storage_root();
    const fs::path victim = sandbox.root() / "victim";
    plant_marker_names(victim);
    const auto before = vlm::testing::tree_snapshot(victim);
    const fs::path link = linked.link(root);
    fs::create_directories(link.parent_path());
    fs::remove_all(link);
    fs::create_directory_symlink(victim / linked.below, link);

    remove_location_leftovers(root);
    sweep_leftover_partial_writes(sandbox.app());
    EXPECT_EQ(vlm::testing::tree_snapshot(victim), before);
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// The same names inside the location are the sweeps' to remove, and so is the write test that a
// killed add_location leaves in the folder the user chose; a fresh one (a write under way) stays.
TEST(Leftovers, TheSameNamesInsideTheLocationAreSwept) {
  const ArchiveSandbox sandbox;
  const fs::path root = sandbox.storage_root();
  plant_marker_names(root);
  write_settled(root.parent_path() / ".velmarinth-write-test", "ok");
  write_settled(root.parent_path() / (".velmarinth-write-test.partial-" + hex), "o");
  write_file(root.parent_path() / "kept" / ".velmarinth-write-test", "ok");
  write_file(root / ("groups.json.partial-" + hex), "{");

  remove_location_leftovers(root);
  sweep_leftover_partial_writes(sandbox.app());
  EXPECT_EQ(files_below(root), (std::vector<std::string>{"groups.json.partial-" + hex}));
  EXPECT_EQ(files_below(root.parent_path()),
            (std::vector<std::string>{"Velmarinth Backups/groups.json.partial-" + hex, "kept/.velmarinth-write-test"}));
}

}  // namespace
}  // namespace vlm::archive::testing
