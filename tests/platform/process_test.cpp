// Child processes: captured outputs, exit codes, time limits, and no zombies.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/waits.hpp"

namespace vlm::platform {
namespace {

using namespace std::chrono_literals;
using vlm::testing::is_alive;
using vlm::testing::wait_until;
using vlm::testing::wait_until_gone;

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
  const auto folder = std::filesystem::temp_directory_path() / ("vlm-process-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The child writes its own process id and then becomes a program that ends only when the test
  // says so (a writer closing its pipe), so the id is the child's. The limit leaves a loaded
  // machine room to start the shell before it passes.
  const auto go = folder / "go";
  std::filesystem::remove(go);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  const auto run_child = [&](OnTimeout mode, const std::string& name) -> pid_t {
    const auto pid_file = folder / name;
    auto result = run_process({"/bin/sh", "-c", "echo $$ > \"$0\"; exec cat \"$1\"", pid_file.string(), go.string()},
                              {.timeout = 3s, .on_timeout = mode});
    EXPECT_FALSE(result) << name;
    if (!result) {
      EXPECT_EQ(result.error().kind, ProcessFailure::Kind::timed_out) << name;
    }
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    EXPECT_GT(pid, 0) << name;
    return pid;
  };

  // Killed: the child is gone when the call returns.
  const pid_t killed = run_child(OnTimeout::kill, "killed");
  EXPECT_FALSE(is_alive(killed));
  // Abandoned: the child still runs when the call returns, ends on its own and is waited for.
  const pid_t abandoned = run_child(OnTimeout::abandon, "abandoned");
  EXPECT_TRUE(is_alive(abandoned));
  ::close(::open(go.c_str(), O_WRONLY | O_CLOEXEC));  // its end of file: the child ends
  EXPECT_TRUE(wait_until([&] { return !is_alive(abandoned) && zombie_children() == 0; }));
  EXPECT_EQ(zombie_children(), 0);
  std::filesystem::remove_all(folder);
}

// A child that ignores the request to end is killed once the grace time has passed, and reaped.
TEST(RunProcess, AStoppedChildIsAskedFirstAndKilledAfterTheGrace) {
  const auto start = std::chrono::steady_clock::now();
  // The limit leaves a loaded machine room to set the trap before it passes.
  auto result = run_process({"/bin/sh", "-c", "trap '' TERM; echo $$; sleep 30"},
                            {.timeout = 2s, .on_timeout = OnTimeout::stop, .stop_grace = 400ms});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ProcessFailure::Kind::timed_out);
  EXPECT_GE(took, 2400ms);  // the grace was given
  EXPECT_EQ(zombie_children(), 0);
}

// Children still running when asked (as at the process's exit) are ended, their groups included.
TEST(ChildProcess, EndAllChildrenEndsEveryChildStillRunning) {
  // The shell names its background sleep once its trap is set: from then on both run as the test
  // needs them to.
  auto child = ChildProcess::spawn({"/bin/sh", "-c", "sleep 30 & trap '' TERM; echo $! >&2; wait"});
  ASSERT_TRUE(child);
  const int fd = child->take_stderr();
  std::string line;
  for (char c = 0; ::read(fd, &c, 1) == 1 && c != '\n';) line += c;
  ::close(fd);
  ASSERT_FALSE(line.empty());
  const pid_t grandchild = std::stoi(line);
  ASSERT_TRUE(is_alive(grandchild));
  const pid_t pid = child->pid();
  end_all_children(300ms);
  EXPECT_FALSE(is_alive(pid));
  // Signalled with its group; once its shell is gone it is init's to reap, which may take a moment.
  EXPECT_TRUE(wait_until_gone(grandchild));
  auto state = child->try_wait();
  EXPECT_TRUE(!state || *state);  // reaped already: nothing is left to wait for
  EXPECT_EQ(zombie_children(), 0);
}

// A child that leaves a background process holding its pipes is done when it exits.
TEST(RunProcess, AChildThatExitsIsDoneThoughItLeftAProcessBehind) {
  for (const auto timeout :
       {std::optional<std::chrono::milliseconds>(10s), std::optional<std::chrono::milliseconds>()}) {
    const auto started = std::chrono::steady_clock::now();
    auto result = run_process({"/bin/sh", "-c", "sleep 30 & echo done $!"}, {.timeout = timeout});
    ASSERT_TRUE(result) << result.error().message;
    // Well short of the background process's end, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(result->exit_code, 0);
    ASSERT_TRUE(result->standard_output.starts_with("done ")) << result->standard_output;
    // The process left behind is the child's business, not ended with it; the test ends it.
    const pid_t left = std::stoi(result->standard_output.substr(5));
    EXPECT_TRUE(is_alive(left));
    ::kill(left, SIGKILL);
  }
  EXPECT_EQ(zombie_children(), 0);
}

TEST(RunProcess, ATimeOutEndsTheWholeProcessGroup) {
  const auto file = std::filesystem::temp_directory_path() / ("vlm-group-" + std::to_string(::getpid()));
  const std::string record = " & echo $! >> '" + file.string() + "'; ";
  // Long enough for a loaded machine to start both background sleeps before the limit.
  auto result = run_process({"/bin/sh", "-c", "sleep 30" + record + "sleep 30" + record + "wait"}, {.timeout = 5s});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ProcessFailure::Kind::timed_out);
  std::vector<pid_t> left_behind;
  {
    std::ifstream in(file);
    for (pid_t pid = 0; in >> pid;) left_behind.push_back(pid);
  }
  std::filesystem::remove(file);
  ASSERT_EQ(left_behind.size(), 2u);
  // SIGKILL is delivered at once, but a process may take a moment to be gone from /proc.
  for (const pid_t pid : left_behind) EXPECT_TRUE(wait_until_gone(pid)) << pid;
  EXPECT_EQ(zombie_children(), 0);
}

TEST(RunProcess, EnvironmentAdditionsTakeTheirLastValue) {
  auto result = run_process({"/bin/sh", "-c", "printf %s \"$VLM_X\""},
                            {.environment = {{"VLM_X", "first"}, {"VLM_X", "second"}}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->standard_output, "second");
}

TEST(RunProcess, AChildThatCannotBeWaitedForIsNoSuccess) {
  // With SIGCHLD ignored the kernel reaps children itself, so waitpid fails with ECHILD.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  auto quick = run_process({"/bin/true"});
  auto slow = run_process({"/bin/sh", "-c", "sleep 0.2"});
  auto child = ChildProcess::spawn({"/bin/true"});
  ASSERT_TRUE(child);
  auto waited = child->wait_for(5s);
  ::sigaction(SIGCHLD, &previous, nullptr);
  for (const auto* result : {&quick, &slow}) {
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, ProcessFailure::Kind::lost);
    EXPECT_FALSE(result->error().message.empty());
  }
  EXPECT_FALSE(waited);
}

TEST(ChildProcess, PipesOnlyTheErrorOutputAndAddsTheEnvironment) {
  auto child =
      ChildProcess::spawn({"/bin/sh", "-c", "echo out; echo \"$VLM_CHILD_TEST\" >&2; read x; echo \"[$x]\" >&2"},
                          {{"VLM_CHILD_TEST", "given"}});
  ASSERT_TRUE(child);
  const int fd = child->take_stderr();
  std::string err;
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) err.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(err, "given\n[]\n");  // standard input is the null device
  auto exit = child->wait_for(5s);
  ASSERT_TRUE(exit && *exit);
  EXPECT_EQ((*exit)->exit_code, 0);
}

TEST(ChildProcess, NotFoundCarriesItsErrno) {
  auto missing = ChildProcess::spawn({"/nonexistent/tool"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error, ENOENT);
  auto on_path = ChildProcess::spawn({"vlm-no-such-program-anywhere"});
  ASSERT_FALSE(on_path);
  EXPECT_EQ(on_path.error().error, ENOENT);
}

TEST(ChildProcess, StopTerminatesTheGroupAndKillsAfterTheGrace) {
  // The shell ignores SIGTERM; its sleeping child is in the same group.
  auto stubborn = ChildProcess::spawn({"/bin/sh", "-c", "trap '' TERM; echo ready >&2; sleep 30 & wait; sleep 30"});
  ASSERT_TRUE(stubborn);
  // Signalled only once the trap is set.
  const int fd = stubborn->take_stderr();
  char ready[6] = {};
  ASSERT_EQ(::read(fd, ready, 6), 6);
  ::close(fd);
  auto running = stubborn->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  const auto started = std::chrono::steady_clock::now();
  auto ended = stubborn->stop(300ms);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  auto polite = ChildProcess::spawn({"/bin/sleep", "30"});
  ASSERT_TRUE(polite);
  auto terminated = polite->stop(5s);
  ASSERT_TRUE(terminated);
  EXPECT_EQ(terminated->signal, SIGTERM);
}

TEST(ChildProcess, ADroppedHandleKillsAndReapsTheChild) {
  int pid = 0;
  {
    auto child = ChildProcess::spawn({"/bin/sleep", "30"});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid names nothing of ours
  EXPECT_EQ(zombie_children(), 0);
}

// The child's standard input, as it sees it.
TEST(ChildProcess, EveryChildReadsTheNullDevice) {
  auto run = run_process({"/bin/readlink", "/proc/self/fd/0"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->standard_output, "/dev/null\n");
  auto child = ChildProcess::spawn({"/bin/sh", "-c", "readlink /proc/self/fd/0 >&2"});
  ASSERT_TRUE(child);
  const int fd = child->take_stderr();
  char buffer[64] = {};
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "/dev/null\n");
}

// The death signal follows the thread that forked: a child started from a thread that has ended
// must live on as long as this process does.
TEST(ChildProcess, AChildOutlivesTheThreadThatStartedIt) {
  const auto fifo = std::filesystem::temp_directory_path() / ("vlm-outlives-" + std::to_string(::getpid()));
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The child answers once the test writes to it: a child the death signal reached cannot.
  std::optional<ChildProcess> child;
  pid_t starter = 0;
  std::thread([&] {
    starter = ::gettid();
    child.emplace(*ChildProcess::spawn({"/bin/sh", "-c", "read x < \"$0\"; echo alive >&2", fifo.string()}));
  }).join();
  // The thread is gone from the process's tasks only after the kernel has sent its children's
  // death signals.
  ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(starter)); }));
  int writer = -1;
  ASSERT_TRUE(wait_until([&] {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO until the child reads
    auto state = child->try_wait();
    return writer >= 0 || !state || *state;
  }));
  if (writer >= 0) {
    EXPECT_EQ(::write(writer, "go\n", 3), 3);
    ::close(writer);
  }
  const int fd = child->take_stderr();
  EXPECT_EQ(vlm::testing::read_line(fd), std::optional<std::string>("alive"));
  ::close(fd);
  auto ended = child->wait_for(60s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->signal, 0);
  std::filesystem::remove(fifo);
}

// Killed without a chance to clean up, the holder takes its children with it: the long-lived one
// and the one it waits for.
TEST(ChildProcess, ChildrenEndWhenTheirParentIsKilled) {
  const auto pid_file = std::filesystem::temp_directory_path() / ("vlm-holder-" + std::to_string(::getpid()));
  std::filesystem::remove(pid_file);
  auto holder = ChildProcess::spawn({VLM_CHILD_HOLDER, pid_file.string()});
  ASSERT_TRUE(holder);
  pid_t held = 0;
  pid_t waited = 0;
  EXPECT_TRUE(wait_until([&] { return static_cast<bool>(std::ifstream(pid_file) >> held >> waited); }));
  ASSERT_GT(held, 0);
  ASSERT_GT(waited, 0);
  EXPECT_TRUE(is_alive(held));
  EXPECT_TRUE(is_alive(waited));
  ::kill(holder->pid(), SIGKILL);
  ASSERT_TRUE(holder->wait_for(10s));
  // Orphans are reaped by init; a moment may pass before they are gone from /proc.
  EXPECT_TRUE(wait_until_gone(held));
  EXPECT_TRUE(wait_until_gone(waited));
  std::filesystem::remove(pid_file);
  std::filesystem::remove(pid_file.string() + ".run");
}

// A child whose error output shows what the caller waits for is ended at once, its output kept.
TEST(RunProcess, EndWhenEndsTheChildAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  // The child writes its second line only once the caller has seen the first (it makes the file),
  // so the two lines always come as two reads.
  const auto seen = std::filesystem::temp_directory_path() / ("vlm-end-when-" + std::to_string(::getpid()));
  std::filesystem::remove(seen);
  std::size_t asked = 0;
  auto result = run_process({"/bin/sh", "-c",
                             "echo before; echo first >&2; while [ ! -e \"$0\" ]; do sleep 0.01; done; "
                             "echo waiting >&2; sleep 30",
                             seen.string()},
                            {.timeout = 60s, .end_when = [&](std::string_view error_output) {
                               ++asked;
                               if (error_output == "first\n") std::ofstream{seen};
                               return error_output.find("waiting\n") != std::string_view::npos;
                             }});
  std::filesystem::remove(seen);
  ASSERT_TRUE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // well before the sleep's end
  EXPECT_TRUE(result->ended_early);
  EXPECT_FALSE(result->success());
  EXPECT_EQ(result->standard_error, "first\nwaiting\n");
  EXPECT_GE(asked, 2u);
  EXPECT_EQ(zombie_children(), 0);
}

}  // namespace
}  // namespace vlm::platform
