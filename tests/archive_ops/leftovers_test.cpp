// The sweep of marked leftovers: what an ended process left goes, what a running one works in
// stays, and a link under a marked name is removed without reaching what it points at.

#include <fcntl.h>

#include <gtest/gtest.h>

#include "archive/leftovers.hpp"
#include "archive_ops_support.hpp"
#include "util/file_lock.hpp"

namespace vlm::archive::testing {
namespace {

using vlm::testing::write_file;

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
  // A build still running in another process (its folder locked), and what is no leftover at all.
  write_file(device / ".tmp-2024-02-02_000000-ee" / "archive.json", "{}");
  auto running = util::lock_descriptor(
      util::UniqueFd(::open((device / ".tmp-2024-02-02_000000-ee").c_str(), O_RDONLY | O_DIRECTORY)),
      util::LockWait::fail_if_held);
  ASSERT_TRUE(running);
  write_file(device / "2024-03-03_000000" / "archive.json", "{}");
  write_file(root / std::string(udid) / "Manifest.db", "live");

  remove_location_leftovers(root);

  EXPECT_EQ(files_below(root), (std::vector<std::string>{
                                   std::string(udid) + "/Manifest.db",
                                   "archives/" + std::string(udid) + "/.tmp-2024-02-02_000000-ee/archive.json",
                                   "archives/" + std::string(udid) + "/2024-03-03_000000/archive.json",
                               }));
  EXPECT_FALSE(fs::exists(fs::symlink_status(device / ".tmp-link")));
  EXPECT_EQ(files_below(outside), std::vector<std::string>{"keep.txt"});
}

}  // namespace
}  // namespace vlm::archive::testing
