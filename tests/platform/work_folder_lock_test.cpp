// The shared work folders of the private temporary folder: a folder another process holds
// survives the purge until that process ends; this process's own hold does not stop its own purge,
// and outlasts it.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/work_folder_lock.hpp"
#include "support/temp_tree.hpp"

namespace vlm::platform {
namespace {

namespace fs = std::filesystem;

void fill(const fs::path& folder) {
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "sub" / "index.db") << "an index in use";
}

// Whether a process other than this one can take the folder's lock exclusively right now.
bool free_for_others(const fs::path& folder) {
  const auto tried = run_process({"flock", "--nonblock", "--exclusive", folder.string() + ".lock", "true"});
  return tried && tried->success();
}

TEST(WorkFolderLock, AFolderAnotherProcessHoldsSurvivesThePurgeUntilItEnds) {
  const vlm::testing::TempTree tree("vlm-work-lock");
  const fs::path folder = tree.path() / "velmarinth-decrypted";
  fill(folder);
  int ready[2];
  int finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The running instance: holds the folder until told to end.
    hold_work_folder(folder);
    char byte = 'r';
    (void)::write(ready[1], &byte, 1);
    (void)::read(finish[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  remove_work_folder_unless_held(folder);
  EXPECT_TRUE(fs::exists(folder / "sub" / "index.db")) << "a second start wiped a running instance's files";

  ASSERT_EQ(::write(finish[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  remove_work_folder_unless_held(folder);
  EXPECT_FALSE(fs::exists(folder)) << "the leftover of an ended process stayed";
  // The lock file stays for the next process; it is not inside the folder.
  EXPECT_TRUE(fs::is_regular_file(tree.path() / "velmarinth-decrypted.lock"));
  for (const int fd : {ready[0], ready[1], finish[0], finish[1]}) ::close(fd);
}

TEST(WorkFolderLock, ThisProcessesOwnHoldOutlastsItsOwnPurge) {
  const vlm::testing::TempTree tree("vlm-work-lock");
  const fs::path folder = tree.path() / "velmarinth-search";
  ASSERT_TRUE(free_for_others(folder));
  hold_work_folder(folder);
  hold_work_folder(folder);  // taken once
  fill(folder);
  EXPECT_FALSE(free_for_others(folder));

  remove_work_folder_unless_held(folder);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(free_for_others(folder)) << "the purge let go of this process's hold";
}

}  // namespace
}  // namespace vlm::platform
