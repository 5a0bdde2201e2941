// Everything the backup tool started ends with it: a stand-in that leaves a writing child behind
// (one in its group, one that ignores SIGINT and SIGTERM, a setsid() grandchild) is cancelled,
// stopped by a quit, fails, or loses its application to SIGKILL; afterwards nothing of it runs and
// nothing more is written into the live folder.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "archive_ops_support.hpp"
#include "device/backup_control.hpp"
#include "device/backup_run.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "stand_in.hpp"

namespace vlm::device {
namespace {

namespace fs = std::filesystem;
using archive::testing::ArchiveSandbox;
using archive::testing::Encryption;
using archive::testing::udid;
using testing::process_alive;
using testing::StandIn;
using Clock = std::chrono::steady_clock;

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The FIFO the descendants beat on: its read end reaches its end once none of them holds it.
class Heartbeat {
 public:
  explicit Heartbeat(fs::path path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("the heartbeat FIFO cannot be opened");
  }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  ~Heartbeat() { ::close(fd_); }
  const fs::path& path() const { return path_; }

  // True once every writer has closed it (and all beats were read); false at the limit.
  bool wait_closed(std::chrono::seconds limit) const {
    const auto deadline = Clock::now() + limit;
    char buffer[4096];
    while (Clock::now() < deadline) {
      pollfd poll_fd{fd_, POLLIN, 0};
      (void)::poll(&poll_fd, 1, 100);
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got == 0) return true;
    }
    return false;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Every file below the folder with its size; empty when the folder is gone.
std::map<std::string, std::uintmax_t> written_files(const fs::path& folder) {
  std::map<std::string, std::uintmax_t> files;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    if (it->is_regular_file(ignored)) files[it->path().string()] = it->file_size(ignored);
  }
  return files;
}

enum class End { cancel, quit, failure, application_killed };

struct Row {
  const char* descendant;  // the stand-in's kind
  End end;
};

std::string row_text(const Row& row) {
  static const std::map<End, std::string> ends{{End::cancel, "Cancel"},
                                               {End::quit, "Quit"},
                                               {End::failure, "Failure"},
                                               {End::application_killed, "ApplicationKilled"}};
  return std::string(row.descendant) + ends.at(row.end);
}
std::string row_name(const ::testing::TestParamInfo<Row>& info) { return row_text(info.param); }
void PrintTo(const Row& row, std::ostream* out) { *out << row_text(row); }

class ToolTree : public ::testing::TestWithParam<Row> {
 protected:
  ToolTree() {
    auto written = archive::testing::live_backup_builder(Encryption::plain).write(source_);
    if (!written) throw std::runtime_error(written.error());
  }
  ~ToolTree() override {
    // A failed run must not leave its writers behind for the next test; a pid that names another
    // process by now is left alone.
    for (std::size_t i = 0; i < descendants_.size(); ++i) {
      if (platform::process_start_ticks(descendants_[i]) == starts_[i]) ::kill(descendants_[i], SIGKILL);
    }
  }

  fs::path live() const { return sandbox_.live_dir(udid); }
  fs::path config() const { return platform::app_config_dir().value(); }

  // The pids the stand-in wrote once its descendants beat.
  bool wait_ready() {
    const fs::path ready = sandbox_.root() / "ready";
    if (!wait_until([&] {
          std::ifstream file(ready);
          std::string line;
          return std::getline(file, line) && line.starts_with("ready ");
        })) {
      return false;
    }
    std::ifstream file(ready);
    std::string word;
    file >> word;
    for (int pid = 0; file >> pid;) {
      descendants_.push_back(pid);
      starts_.push_back(platform::process_start_ticks(pid));
    }
    return !descendants_.empty();
  }

  std::vector<int> tool_pids() const {
    std::vector<int> pids = descendants_;
    for (const auto& call : stand_in_.calls()) pids.push_back(call.pid);
    return pids;
  }

  BackupRunOptions quick() const {
    BackupRunOptions options;
    options.pass_interval = std::chrono::milliseconds(100);
    options.interrupt_grace = std::chrono::milliseconds(300);
    options.stop_grace = std::chrono::milliseconds(300);
    options.drain_limit = std::chrono::milliseconds(500);
    options.mark_folder = config();
    return options;
  }

  ArchiveSandbox sandbox_;
  StandIn stand_in_;
  fs::path source_ = sandbox_.root() / "generated";
  std::vector<int> descendants_;
  std::vector<std::optional<std::uint64_t>> starts_;
};

TEST_P(ToolTree, NothingOfTheToolRunsOrWritesAfterwards) {
  const Row row = GetParam();
  fs::create_directories(config());
  const Heartbeat heartbeat(sandbox_.root() / "heartbeat");
  Json step{{"backup", true},
            {"source", source_.string()},
            {"descendants", {row.descendant}},
            {"heartbeat", heartbeat.path().string()},
            {"ready_file", (sandbox_.root() / "ready").string()}};
  if (row.end == End::failure) {
    // The tool fails by itself once its descendant beats; they write on after its exit.
    step.update(Json{{"stop_at", 0}, {"error", "no device connected"}});
  } else {
    step.update(Json{{"stop_at", 20}, {"hang_after", 60}});
  }
  stand_in_.set({{"backup2 backup", {step}}});

  if (row.end == End::application_killed) {
    auto app = platform::ChildProcess::spawn({VLM_INVOKE, "run_backup", Json{{"udid", udid}}.dump()});
    ASSERT_TRUE(app) << app.error().message;
    ASSERT_TRUE(wait_ready());
    EXPECT_TRUE(fs::exists(config() / backup_tool_file_name));
    ::kill(app->pid(), SIGKILL);
    ASSERT_TRUE(app->wait_for(std::chrono::seconds(10)).value_or(std::nullopt));
    // The descendant outlives the killed application: only the tool itself gets its death signal.
    for (const int pid : descendants_) EXPECT_TRUE(process_alive(pid)) << pid;
    // What the next start does before it looks at a live folder.
    platform::TreeStop stop;
    stop.interrupt_grace = std::chrono::milliseconds(300);
    stop.stop_grace = std::chrono::milliseconds(300);
    EXPECT_TRUE(end_leftover_backup_tool(config(), stop));
  } else {
    BackupControl& control = sandbox_.app().state<BackupControl>();
    auto run = std::async(std::launch::async, [&] { return run_backup(sandbox_.app(), udid, quick()); });
    const bool ready = wait_ready();
    if (row.end == End::cancel) cancel_backup(sandbox_.app());
    if (row.end == End::quit) {
      EXPECT_TRUE(stop_for_quit(control, std::chrono::seconds(20)));
    }
    const auto result = run.get();
    ASSERT_TRUE(ready);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, row.end == End::failure ? "Connection" : "Cancelled") << result.error().message;
  }

  // By the answer (or the start's clean-up) nothing of the tool runs, and its record is gone.
  for (const int pid : tool_pids()) EXPECT_FALSE(process_alive(pid)) << pid;
  EXPECT_FALSE(fs::exists(config() / backup_tool_file_name));
  // Nothing is written after that: the folder stays as it is until every writer has let go of
  // the heartbeat, which each holds for as long as it writes.
  const auto files = written_files(live());
  EXPECT_TRUE(heartbeat.wait_closed(std::chrono::seconds(20)));
  EXPECT_EQ(written_files(live()), files);
  // A first backup that did not finish leaves no folder (a kill of the application leaves it to
  // the next start).
  if (row.end != End::application_killed) {
    EXPECT_FALSE(fs::exists(live()));
  }
}

INSTANTIATE_TEST_SUITE_P(Descendants, ToolTree,
                         ::testing::Values(Row{"writer", End::cancel}, Row{"writer", End::quit},
                                           Row{"writer", End::failure}, Row{"writer", End::application_killed},
                                           Row{"stubborn", End::cancel}, Row{"stubborn", End::quit},
                                           Row{"stubborn", End::failure}, Row{"stubborn", End::application_killed},
                                           Row{"detached", End::cancel}, Row{"detached", End::quit},
                                           Row{"detached", End::failure}, Row{"detached", End::application_killed}),
                         row_name);

}  // namespace
}  // namespace vlm::device
