#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/waits.hpp"
#include "util/runtime.hpp"

namespace vlm::util {
namespace {

TEST(Runtime, BlockingPoolGrowsForWorkThatWaitsOnOtherWork) {
  auto runtime = *Runtime::create(Runtime::Options{2, 64});
  // Eight jobs that each finish only when all eight have started: a fixed pool would deadlock.
  std::atomic<int> arrived{0};
  std::vector<std::future<int>> jobs;
  for (int i = 0; i < 8; ++i) {
    jobs.push_back(runtime->spawn_blocking([&] {
      ++arrived;
      (void)vlm::testing::wait_until([&] { return arrived.load() >= 8; });
      return arrived.load();
    }));
  }
  for (auto& job : jobs) EXPECT_EQ(job.get(), 8);
}

TEST(Runtime, TasksRunOnWorkersAndMayAwaitBlockingWork) {
  auto runtime = *Runtime::create(Runtime::Options{2, 64});
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    runtime->spawn([&] { done += runtime->run_blocking([] { return 1; }); });
  }
  EXPECT_TRUE(vlm::testing::wait_until([&] { return done.load() == 8; }));
  EXPECT_EQ(done.load(), 8);
  runtime->shutdown();
}

// The threads of this process as the system counts them; a thread that has ended is gone from
// the count even before it is joined.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Twelve tasks that wait on something that never comes (a pipe nobody writes, say) hold twelve
// threads; the task after them still runs at once, and the extra workers end once idle.
TEST(Runtime, TasksThatNeverFinishCannotHoldUpTheNext) {
  Runtime::Options options;
  options.worker_threads = 2;
  options.extra_worker_idle_limit = std::chrono::milliseconds(50);
  auto runtime = *Runtime::create(options);
  const std::size_t threads_before = thread_count();
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  for (int i = 0; i < 12; ++i) {
    runtime->spawn([&waiting, released] {
      ++waiting;
      released.wait();
    });
  }
  std::promise<void> ran;
  auto next = ran.get_future();
  runtime->spawn([&ran] { ran.set_value(); });
  EXPECT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(vlm::testing::wait_until([&] { return waiting.load() == 12; }));
  EXPECT_EQ(waiting.load(), 12);  // every one of them held a thread of its own
  EXPECT_GE(thread_count(), threads_before + 10);
  release.set_value();
  // Extra workers retire after their idle limit: their threads end, back to the two kept ones.
  // A later spawn joins them, and work still runs.
  EXPECT_TRUE(vlm::testing::wait_until([&] { return thread_count() <= threads_before; }));
  EXPECT_EQ(thread_count(), threads_before);
  std::promise<void> later;
  auto after = later.get_future();
  runtime->spawn([&later] { later.set_value(); });
  EXPECT_EQ(after.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  runtime->shutdown();
}

TEST(Runtime, BlockingResultsAndExceptionsReachTheCaller) {
  auto runtime = *Runtime::create();
  EXPECT_EQ(runtime->run_blocking([] { return 41 + 1; }), 42);
  auto failing = runtime->spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
}

}  // namespace
}  // namespace vlm::util
