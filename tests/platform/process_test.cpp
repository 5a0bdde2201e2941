// Child processes: captured outputs, exit codes, time limits, and no zombies.

#include <dirent.h>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace vlm::platform {
namespace {

using namespace std::chrono_literals;

// Zombie children of this process, read from /proc.
int zombie_children() {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string pid, name, state, parent;
    if (stat >> pid >> name >> state >> parent && state == "Z" && parent == std::to_string(::getpid())) ++count;
  }
  ::closedir(proc);
  return count;
}

TEST(RunProcess, CapturesBothOutputsAndTheExitCode) {
  auto result = run_process({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->standard_output, "out\n");
  EXPECT_EQ(result->standard_error, "err\n");
  EXPECT_EQ(result->exit_code, 3);
}

TEST(RunProcess, ArgumentsAreNeverInterpretedByAShell) {
  auto result = run_process({"/bin/echo", "$(id)", "a;b", "*"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->standard_output, "$(id) a;b *\n");
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotStall) {
  auto result =
      run_process({"/bin/sh", "-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2"}, {.timeout = 20s});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->standard_output.size(), 3000000u);
  EXPECT_EQ(result->standard_error.size(), 3000000u);
}

TEST(RunProcess, MissingProgramIsNotStarted) {
  auto result = run_process({"velmarinth-no-such-program"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ProcessFailure::Kind::not_started);
  EXPECT_EQ(result.error().message, "No such file or directory (os error 2)");
}

TEST(RunProcess, TimeOutKillsOrAbandonsAndTheChildIsReaped) {
  for (const auto mode : {OnTimeout::kill, OnTimeout::abandon}) {
    const auto start = std::chrono::steady_clock::now();
    auto result = run_process({"/bin/sh", "-c", "sleep 0.5; echo late"}, {.timeout = 100ms, .on_timeout = mode});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ProcessFailure::Kind::timed_out);
  }
  // The abandoned child ends on its own and is waited for.
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(zombie_children(), 0);
}

TEST(RunProcess, EnvironmentAdditionsTakeTheirLastValue) {
  auto result = run_process({"/bin/sh", "-c", "printf %s \"$VLM_X\""},
                            {.environment = {{"VLM_X", "first"}, {"VLM_X", "second"}}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->standard_output, "second");
}

}  // namespace
}  // namespace vlm::platform
