#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/folders.hpp"

extern char** environ;

namespace vlm::platform {

namespace {

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_.data(), O_CLOEXEC) != 0) fds_ = {-1, -1};
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  bool ok() const { return fds_[0] >= 0; }
  int write_end() const { return fds_[1]; }
  int release_read() { return std::exchange(fds_[0], -1); }
  void close_read() {
    if (fds_[0] >= 0) ::close(std::exchange(fds_[0], -1));
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(std::exchange(fds_[1], -1));
  }

 private:
  std::array<int, 2> fds_{-1, -1};
};

using Clock = std::chrono::steady_clock;

// The children not yet reaped, so that the process ends them all when it exits. Never destroyed:
// the exit handler and late reaper threads may use it after static destruction has begun.
struct LiveChildren {
  std::mutex mutex;
  std::set<pid_t> pids;
};

LiveChildren& live_children() {
  static LiveChildren* live = [] {
    auto* children = new LiveChildren;
    std::atexit([] { end_all_children(); });
    return children;
  }();
  return *live;
}

void track_child(pid_t pid) {
  auto& live = live_children();
  std::lock_guard lock(live.mutex);
  live.pids.insert(pid);
}

void untrack_child(pid_t pid) {
  auto& live = live_children();
  std::lock_guard lock(live.mutex);
  live.pids.erase(pid);
}

// How long output is still read after the child exited: a background process it left behind may
// hold the pipes open for ever.
constexpr std::chrono::milliseconds exit_grace{200};

// The child being waited for while its output is read: reaped as soon as it exits.
struct Child {
  pid_t pid = -1;
  bool exited = false;
  int status = 0;
  int lost_error = 0;  // waitpid failed: the child is gone and how it ended is unknown

  void poll_exit() {
    if (exited) return;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exited = true;
    } else if (done < 0 && errno != EINTR) {
      exited = true;
      lost_error = errno;
    }
  }
};

enum class Drained { all, timed_out };

// Reads whatever is ready on the open descriptors; closes (sets to -1) those at end of file, and
// all of them a grace time after the child exited. Stops early when the deadline passes.
Drained drain(std::array<int, 2>& fds, std::array<std::string*, 2> sinks, std::optional<Clock::time_point> deadline,
              Child* child) {
  char buffer[65536];
  std::optional<Clock::time_point> grace_end;
  while (fds[0] >= 0 || fds[1] >= 0) {
    if (child != nullptr) {
      child->poll_exit();
      if (child->exited && !grace_end) grace_end = Clock::now() + exit_grace;
    }
    std::array<pollfd, 2> polls{};
    nfds_t count = 0;
    std::array<int, 2> index{};
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        polls[count] = pollfd{fds[i], POLLIN, 0};
        index[count] = i;
        ++count;
      }
    }
    const auto now = Clock::now();
    if (grace_end && now >= *grace_end) break;
    if (deadline && now >= *deadline) return Drained::timed_out;
    // While the child runs, look at it now and then; no signal of its exit reaches the poll.
    std::chrono::milliseconds wait =
        child != nullptr && !child->exited ? std::chrono::milliseconds(20) : std::chrono::milliseconds(60'000);
    if (grace_end)
      wait = std::min(
          wait, std::chrono::duration_cast<std::chrono::milliseconds>(*grace_end - now) + std::chrono::milliseconds(1));
    if (deadline) {
      wait = std::min(
          wait, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now) + std::chrono::milliseconds(1));
    }
    const int ready = ::poll(polls.data(), count, static_cast<int>(wait.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t p = 0; p < count; ++p) {
      if (polls[p].revents == 0) continue;
      const int i = index[p];
      const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
      if (n > 0) {
        if (sinks[i] != nullptr) sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  for (int& fd : fds) {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
  return Drained::all;
}

// Waits for the child, the deadline bounding the wait; returns false when it passed. A failed wait
// ends it with the errno value in `lost_error`: the status then says nothing.
bool wait_child(pid_t pid, int& status, int& lost_error, std::optional<Clock::time_point> deadline) {
  while (true) {
    const pid_t done = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) {
      lost_error = errno;
      return true;
    }
    if (deadline) {
      if (Clock::now() >= *deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

void reap_in_background(pid_t pid, std::array<int, 2> fds) {
  // The abandoned child keeps its pipes drained so it never stalls, and is waited for so it never
  // lingers as a zombie.
  std::thread([pid, fds]() mutable {
    Child child{pid};
    drain(fds, {nullptr, nullptr}, std::nullopt, &child);
    int status = 0;
    while (!child.exited && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    untrack_child(pid);
  }).detach();
}

// Starts argv[0] in a process group of its own with the given stream actions; returns the errno value
// of a failed start, else 0.
int spawn_in_group(const std::vector<std::string>& argv,
                   const std::vector<std::pair<std::string, std::string>>& environment,
                   const posix_spawn_file_actions_t& actions, pid_t& pid) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child starts with default signal handling whatever this process has ignored or blocked.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // A process group of its own, so a time-out ends whatever the child started as well.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    bool replaced = false;
    for (const auto& [key, value] : environment) {
      if (item.starts_with(key + "=")) replaced = true;
    }
    if (!replaced) env.push_back(*entry);
  }
  // A key given twice takes its last value.
  for (std::size_t i = 0; i < environment.size(); ++i) {
    const auto& [key, value] = environment[i];
    bool overridden = false;
    for (std::size_t later = i + 1; later < environment.size(); ++later) {
      if (environment[later].first == key) overridden = true;
    }
    if (!overridden) env_storage.push_back(key + "=" + value);
  }
  for (auto& entry : env_storage) env.push_back(entry.data());
  env.push_back(nullptr);

  const int spawn_error = argv[0].find('/') == std::string::npos
                              ? ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, args.data(), env.data())
                              : ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), env.data());
  posix_spawnattr_destroy(&attributes);
  return spawn_error;
}

std::unexpected<ProcessFailure> timed_out() {
  return std::unexpected(ProcessFailure{ProcessFailure::Kind::timed_out, "timed out"});
}

}  // namespace

std::expected<ProcessExit, ProcessFailure> run_process(const std::vector<std::string>& argv,
                                                       const ProcessOptions& options) {
  if (argv.empty()) {
    return std::unexpected(ProcessFailure{ProcessFailure::Kind::not_started, "no program given"});
  }
  Pipe out;
  Pipe err;
  if (!out.ok() || !err.ok()) {
    return std::unexpected(ProcessFailure{ProcessFailure::Kind::not_started, os_error_text(errno)});
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input == StandardInput::null) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.output == Output::capture) {
    posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int spawn_error = spawn_in_group(argv, options.environment, actions, pid);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) {
    return std::unexpected(ProcessFailure{ProcessFailure::Kind::not_started, os_error_text(spawn_error), spawn_error});
  }
  out.close_write();
  err.close_write();
  track_child(pid);
  struct Untrack {
    pid_t pid;
    bool armed = true;
    ~Untrack() {
      if (armed) untrack_child(pid);
    }
  } untrack{pid};

  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  ProcessExit result;
  std::array<int, 2> fds{out.release_read(), err.release_read()};
  Child child{pid};
  const Drained drained = drain(fds, {&result.standard_output, &result.standard_error}, deadline, &child);
  int status = child.status;
  int lost_error = child.lost_error;
  const bool exited = child.exited || (drained == Drained::all && wait_child(pid, status, lost_error, deadline));
  if (!exited) {
    if (options.on_timeout == OnTimeout::kill || options.on_timeout == OnTimeout::stop) {
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
      // The child has not been reaped, so its pid still names its group.
      if (options.on_timeout == OnTimeout::stop) {
        ::kill(-pid, SIGTERM);
        if (wait_child(pid, status, lost_error, Clock::now() + options.stop_grace)) return timed_out();
      }
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    } else {
      untrack.armed = false;  // the reaper untracks it once it has been waited for
      reap_in_background(pid, fds);
    }
    return timed_out();
  }
  if (lost_error != 0) {
    // Reading a failed wait's status as an exit code would report a success nobody saw.
    return std::unexpected(ProcessFailure{ProcessFailure::Kind::lost, os_error_text(lost_error), lost_error});
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

namespace {

ChildExit exit_of(int status) {
  ChildExit exit;
  if (WIFEXITED(status)) {
    exit.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return exit;
}

}  // namespace

std::expected<ChildProcess, ProcessFailure> ChildProcess::spawn(
    const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& environment,
    bool pipe_stdout) {
  if (argv.empty()) return std::unexpected(ProcessFailure{ProcessFailure::Kind::not_started, "no program given"});
  Pipe err;
  Pipe out;
  if (!err.ok() || !out.ok()) {
    const int error = errno;
    return std::unexpected(ProcessFailure{ProcessFailure::Kind::not_started, os_error_text(error), error});
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (pipe_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);
  pid_t pid = 0;
  const int spawn_error = spawn_in_group(argv, environment, actions, pid);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) {
    return std::unexpected(ProcessFailure{ProcessFailure::Kind::not_started, os_error_text(spawn_error), spawn_error});
  }
  err.close_write();
  out.close_write();
  track_child(pid);
  return ChildProcess(pid, err.release_read(), pipe_stdout ? out.release_read() : -1);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      exit_(other.exit_),
      lost_(other.lost_) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exit_ && !lost_) {
    signal_group(SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped();
  }
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

void ChildProcess::reaped() {
  if (pid_ > 0) untrack_child(pid_);
}

std::expected<std::optional<ChildExit>, std::string> ChildProcess::try_wait() {
  if (exit_) return exit_;
  if (lost_) return std::unexpected(os_error_text(ECHILD));
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_ = exit_of(status);
      reaped();
      return exit_;
    }
    if (done == 0) return std::nullopt;
    if (errno == EINTR) continue;
    const int error = errno;
    lost_ = true;
    reaped();
    return std::unexpected(os_error_text(error));
  }
}

std::expected<std::optional<ChildExit>, std::string> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    auto state = try_wait();
    if (!state || *state) return state;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::signal_group(int signal) {
  // Until the child is reaped its pid still names its group.
  if (pid_ > 0 && !exit_ && !lost_) ::kill(-pid_, signal);
}

void ChildProcess::terminate() { signal_group(SIGTERM); }
void ChildProcess::kill() { signal_group(SIGKILL); }

std::expected<ChildExit, std::string> ChildProcess::stop(std::chrono::milliseconds grace) {
  terminate();
  auto state = wait_for(grace);
  if (!state) return std::unexpected(state.error());
  if (*state) return **state;
  kill();
  while (true) {
    state = wait_for(std::chrono::milliseconds(60'000));
    if (!state) return std::unexpected(state.error());
    if (*state) return **state;
  }
}

void end_all_children(std::chrono::milliseconds grace) {
  auto& live = live_children();
  std::set<pid_t> pids;
  {
    std::lock_guard lock(live.mutex);
    pids = live.pids;
  }
  if (pids.empty()) return;
  for (const pid_t pid : pids) ::kill(-pid, SIGTERM);
  // Reaped here, or by the thread that owns it: either way it is gone once untracked.
  const auto still_tracked = [&live](pid_t pid) {
    std::lock_guard lock(live.mutex);
    return live.pids.contains(pid);
  };
  const auto deadline = Clock::now() + grace;
  for (const pid_t pid : pids) {
    int status = 0;
    while (still_tracked(pid)) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno == ECHILD)) {
        untrack_child(pid);
        break;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  for (const pid_t pid : pids) {
    if (!still_tracked(pid)) continue;
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    untrack_child(pid);
  }
}

}  // namespace vlm::platform
