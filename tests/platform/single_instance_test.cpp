// The first start of a configuration folder claims it; a later one hands over and ends; a start of
// another folder, or one after the first has ended, claims anew. Later starts are made in this same
// process: the lock is held per open file, so they meet it as another process would.

#include "platform/single_instance.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/folders.hpp"
#include "support/scoped_env.hpp"

namespace vlm::platform {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstance, ALaterStartHandsOverToTheFirst) {
  const fs::path config = fs::temp_directory_path() / ("vlm-instance-" + std::to_string(::getpid())) / "velmarinth";
  std::atomic<int> raised = 0;
  {
    auto first = claim_or_hand_over(config, LaterStart::hand_over);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);
    (*first)->serve([&] { ++raised; });

    auto second = claim_or_hand_over(config, LaterStart::hand_over);
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(*second);
    EXPECT_EQ(raised, 1);

    auto beside = claim_or_hand_over(config, LaterStart::run_beside);
    ASSERT_TRUE(beside) << beside.error();
    EXPECT_FALSE(*beside);
    EXPECT_EQ(raised, 1);

    auto other = claim_or_hand_over(config.parent_path() / "other", LaterStart::hand_over);
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(*other);
  }
  // The first has ended: the next start is the first again, whatever its socket left.
  auto again = claim_or_hand_over(config, LaterStart::hand_over);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again);
  EXPECT_EQ(raised, 1);
}

// Another user took the private folder's name in a shared temporary folder before the first start,
// and there is no runtime folder: the first start makes a folder of its own elsewhere and the next
// start, a process of its own, finds the same folder and hands over instead of running beside it.
TEST(SingleInstance, TwoStartsMeetAfterAnotherUserTookThePrivateFoldersName) {
  const fs::path root = fs::temp_directory_path() / ("vlm-instance-taken-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "tmp");
  const vlm::testing::ScopedEnv tmpdir("TMPDIR", (root / "tmp").string());
  const vlm::testing::ScopedEnv config_home("XDG_CONFIG_HOME", (root / "config").string());
  const vlm::testing::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path taken = root / "tmp" / ("velmarinth-" + std::to_string(::getuid()));
  fs::create_directory(taken);
  ASSERT_EQ(::chmod(taken.c_str(), 0777), 0);
  ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
  const fs::path config = root / "config" / "com.velmarinth.app";

  std::atomic<int> raised = 0;
  {
    auto first = claim_or_hand_over(config, LaterStart::hand_over);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(*first);
    (*first)->serve([&] { ++raised; });
    const auto folder = private_temp_dir();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_NE(*folder, taken);

    // The later start in a process of its own: 0 when it handed over and used the same folder.
    const pid_t later = ::fork();
    ASSERT_GE(later, 0);
    if (later == 0) {
      auto second = claim_or_hand_over(config, LaterStart::hand_over);
      const auto its_folder = private_temp_dir();
      ::_exit(!second ? 3 : *second ? 2 : its_folder && *its_folder == *folder ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(later, &status, 0), later);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: it ran beside the first; 3: it failed; 4: another folder";
    EXPECT_EQ(raised, 1);
    EXPECT_TRUE(fs::is_empty(taken)) << "nothing of ours in the other user's folder";
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace vlm::platform
