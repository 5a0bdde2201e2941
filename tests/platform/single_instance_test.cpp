// The first start of a configuration folder claims it; a later one hands over and ends; a start of
// another folder, or one after the first has ended, claims anew. Later starts are made in this same
// process: the lock is held per open file, so they meet it as another process would.

#include "platform/single_instance.hpp"

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vlm::platform
