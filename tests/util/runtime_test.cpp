#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (arrived.load() < 8 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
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
  for (int i = 0; i < 5000 && done.load() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(done.load(), 8);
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
