#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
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
  std::map<pid_t, ProcessTreeId> trees;  // the children that lead a tree, by pid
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

void track_tree(pid_t pid, const ProcessTreeId& id) {
  auto& live = live_children();
  std::lock_guard lock(live.mutex);
  live.pids.insert(pid);
  live.trees.emplace(pid, id);
}

void untrack_child(pid_t pid) {
  auto& live = live_children();
  std::lock_guard lock(live.mutex);
  live.pids.erase(pid);
  live.trees.erase(pid);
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

enum class Drained { all, timed_out, ended };

// Reads whatever is ready on the open descriptors; closes (sets to -1) those at end of file, and
// all of them a grace time after the child exited. Stops early when the deadline passes.
Drained drain(std::array<int, 2>& fds, std::array<std::string*, 2> sinks, std::optional<Clock::time_point> deadline,
              Child* child, const std::function<bool(std::string_view)>* end_when = nullptr) {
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
        if (sinks[i] != nullptr) {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
          if (i == 1 && end_when != nullptr && *end_when && (*end_when)(*sinks[i])) return Drained::ended;
        }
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

// What the child's standard streams become: a descriptor of ours to duplicate onto each.
using StreamPlan = std::array<int, 3>;

// Everything the child needs, prepared before the fork: between fork and exec only
// async-signal-safe calls are allowed in a process with threads.
struct SpawnRequest {
  std::vector<std::string> candidates;  // argv[0], or each place on PATH it may be
  std::vector<char*> args;
  std::vector<char*> env;
  StreamPlan streams{-1, -1, -1};
  pid_t pid = -1;
  int error = 0;
  bool done = false;
};

std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string_view search = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> candidates;
  std::size_t begin = 0;
  while (begin <= search.size()) {
    std::size_t end = search.find(':', begin);
    if (end == std::string_view::npos) end = search.size();
    const std::string_view folder = search.substr(begin, end - begin);
    // An empty entry is the current folder, as execvp reads it.
    candidates.push_back(folder.empty() ? program : std::string(folder) + "/" + program);
    begin = end + 1;
  }
  return candidates;
}

[[noreturn]] void child_after_fork(SpawnRequest& request, pid_t parent, int report) {
  // Dies with us, also under SIGKILL. A parent that died before the call is no longer ours to ask.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  // Default handling of what this process ignores or blocks.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &defaults, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // A process group of its own, so a time-out ends whatever the child started as well.
  ::setpgid(0, 0);
  // Sources among 0..2 would be overwritten by an earlier duplication: move them out of the way.
  StreamPlan sources = request.streams;
  for (int& source : sources) {
    if (source >= 0 && source <= 2) source = ::fcntl(source, F_DUPFD_CLOEXEC, 3);
  }
  for (int target = 0; target < 3; ++target) {
    if (sources[target] >= 0 && ::dup2(sources[target], target) < 0) {
      const int error = errno;
      [[maybe_unused]] auto written = ::write(report, &error, sizeof error);
      ::_exit(127);
    }
  }
  int error = ENOENT;
  for (const auto& candidate : request.candidates) {
    ::execve(candidate.c_str(), request.args.data(), request.env.data());
    // Like execvp: a place without the program, or not allowed, moves on to the next.
    if (errno == EACCES) {
      error = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      error = errno;
      break;
    }
  }
  [[maybe_unused]] auto written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

void fork_child(SpawnRequest& request) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    request.error = errno;
    return;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) child_after_fork(request, parent, report[1]);
  ::close(report[1]);
  if (pid < 0) {
    request.error = errno;
    ::close(report[0]);
    return;
  }
  // The report pipe closes at exec; an error number on it means the program never started.
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    request.error = error;
    return;
  }
  request.pid = pid;
}

// The thread every child is forked from. The death signal of PR_SET_PDEATHSIG follows the thread
// that forked, not the process: forked from a pool thread that later retires, a child would be
// killed long before we end. This thread lives as long as the process.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner;  // never destroyed: children may start during exit
    return *spawner;
  }

  void run(SpawnRequest& request) {
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    changed_.notify_all();
    changed_.wait(lock, [&] { return request.done; });
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  [[noreturn]] void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return !queue_.empty(); });
      SpawnRequest* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      fork_child(*request);
      lock.lock();
      request->done = true;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SpawnRequest*> queue_;
};

// Starts argv[0] in a process group of its own with the given streams; returns the errno value of
// a failed start, else 0.
int spawn_in_group(const std::vector<std::string>& argv,
                   const std::vector<std::pair<std::string, std::string>>& environment, const StreamPlan& streams,
                   pid_t& pid) {
  SpawnRequest request;
  request.candidates = program_candidates(argv[0]);
  request.streams = streams;
  for (const auto& arg : argv) request.args.push_back(const_cast<char*>(arg.c_str()));
  request.args.push_back(nullptr);

  std::vector<std::string> env_storage;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    bool replaced = false;
    for (const auto& [key, value] : environment) {
      if (item.starts_with(key + "=")) replaced = true;
    }
    if (!replaced) request.env.push_back(*entry);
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
  for (auto& entry : env_storage) request.env.push_back(entry.data());
  request.env.push_back(nullptr);

  Spawner::instance().run(request);
  if (request.error != 0) return request.error;
  pid = request.pid;
  // Also from here, so that a signal to the group right after the start reaches the child.
  ::setpgid(pid, pid);
  return 0;
}

// The null device, opened for the child's standard input (or outputs); closed on exec.
class NullDevice {
 public:
  explicit NullDevice(int flags) : fd_(::open("/dev/null", flags | O_CLOEXEC)) {}
  NullDevice(const NullDevice&) = delete;
  NullDevice& operator=(const NullDevice&) = delete;
  ~NullDevice() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::unexpected<ProcessFailure> timed_out() {
  return std::unexpected(ProcessFailure{ProcessFailure::Kind::timed_out, "timed out"});
}

ChildExit exit_of(int status) {
  ChildExit exit;
  if (WIFEXITED(status)) {
    exit.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return exit;
}

// Which of the child's outputs go to our pipes; the others go to the null device.
enum class Piped { none, error_only, both };

// Starts the child in a group of its own with `input` (or the null device) as its input; the write ends of the
// pipes are closed here once the child holds them.
std::expected<pid_t, ProcessFailure> start_in_group(const std::vector<std::string>& argv,
                                                    const std::vector<std::pair<std::string, std::string>>& environment,
                                                    Pipe& out, Pipe& err, Piped piped, int input = -1) {
  const NullDevice null_device(O_RDWR);
  if (!null_device.ok()) {
    const int error = errno;
    return std::unexpected(ProcessFailure{ProcessFailure::Kind::not_started, os_error_text(error), error});
  }
  const StreamPlan streams{input >= 0 ? input : null_device.fd(),
                           piped == Piped::both ? out.write_end() : null_device.fd(),
                           piped == Piped::none ? null_device.fd() : err.write_end()};
  pid_t pid = 0;
  const int spawn_error = spawn_in_group(argv, environment, streams, pid);
  if (spawn_error != 0) {
    return std::unexpected(ProcessFailure{ProcessFailure::Kind::not_started, os_error_text(spawn_error), spawn_error});
  }
  out.close_write();
  err.close_write();
  return pid;
}

void close_open(std::array<int, 2>& fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

// Kills the child's group and waits for the child: its pid still names the group until then.
void kill_group_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Untracks a child once it is waited for here, unless a reaper thread took it over.
struct Untrack {
  pid_t pid;
  bool armed = true;
  ~Untrack() {
    if (armed) untrack_child(pid);
  }
};

// The child's end after its time ran out, as the options ask: killed, stopped (SIGTERM, then SIGKILL
// after the grace time) or left to a reaper thread.
std::unexpected<ProcessFailure> end_timed_out(pid_t pid, std::array<int, 2>& fds, const ProcessOptions& options,
                                              Untrack& untrack) {
  if (options.on_timeout == OnTimeout::abandon) {
    untrack.armed = false;  // the reaper untracks it once it has been waited for
    reap_in_background(pid, fds);
    return timed_out();
  }
  close_open(fds);
  // The child has not been reaped, so its pid still names its group.
  if (options.on_timeout == OnTimeout::stop) {
    ::kill(-pid, SIGTERM);
    int status = 0;
    int lost_error = 0;
    if (wait_child(pid, status, lost_error, Clock::now() + options.stop_grace)) return timed_out();
  }
  kill_group_and_reap(pid);
  return timed_out();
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
  const auto pid = start_in_group(argv, options.environment, out, err,
                                  options.output == Output::capture ? Piped::both : Piped::none, options.input);
  if (!pid) return std::unexpected(pid.error());
  track_child(*pid);
  Untrack untrack{*pid};

  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;
  ProcessExit result;
  std::array<int, 2> fds{out.release_read(), err.release_read()};
  Child child{*pid};
  const Drained drained =
      drain(fds, {&result.standard_output, &result.standard_error}, deadline, &child, &options.end_when);
  if (drained == Drained::ended) {
    close_open(fds);
    // Reaped or not, its pid still names its group until it is waited for here.
    if (!child.exited) kill_group_and_reap(*pid);
    result.ended_early = true;
    return result;
  }
  int status = child.status;
  int lost_error = child.lost_error;
  const bool exited = child.exited || (drained == Drained::all && wait_child(*pid, status, lost_error, deadline));
  if (!exited) return end_timed_out(*pid, fds, options, untrack);
  if (lost_error != 0) {
    // Reading a failed wait's status as an exit code would report a success nobody saw.
    return std::unexpected(ProcessFailure{ProcessFailure::Kind::lost, os_error_text(lost_error), lost_error});
  }
  const ChildExit exit = exit_of(status);
  result.exit_code = exit.exit_code;
  result.signal = exit.signal;
  return result;
}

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
  const auto pid = start_in_group(argv, environment, out, err, pipe_stdout ? Piped::both : Piped::error_only);
  if (!pid) return std::unexpected(pid.error());
  track_child(*pid);
  return ChildProcess(*pid, err.release_read(), pipe_stdout ? out.release_read() : -1);
}

std::expected<ChildProcess, ProcessFailure> ChildProcess::spawn_tree(
    const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& environment,
    const ProcessTreeId& id) {
  if (argv.empty()) return std::unexpected(ProcessFailure{ProcessFailure::Kind::not_started, "no program given"});
  Pipe err;
  Pipe out;
  if (!err.ok() || !out.ok()) {
    const int error = errno;
    return std::unexpected(ProcessFailure{ProcessFailure::Kind::not_started, os_error_text(error), error});
  }
  auto marked = environment;
  marked.emplace_back(std::string(process_tree_variable), id.marker);
  const auto pid = start_in_group(argv, marked, out, err, Piped::error_only);
  if (!pid) return std::unexpected(pid.error());
  ProcessTreeId tree = id;
  tree.leader = *pid;
  // Read before anyone waits for it: until then the pid is ours, exited or not.
  tree.leader_start = process_start_ticks(*pid).value_or(0);
  track_tree(*pid, tree);
  ChildProcess child(*pid, err.release_read(), -1);
  child.tree_ = std::move(tree);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      exit_(other.exit_),
      lost_(other.lost_),
      tree_(std::move(other.tree_)),
      unreaped_(std::exchange(other.unreaped_, false)) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && tree_ && !lost_) {
    // Given up while its tree runs: nothing of it may outlive the handle.
    signal_group(SIGKILL);
    (void)end_process_tree(
        *tree_, TreeStop{std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(2000)});
    if (!exit_ || unreaped_) reap_leader();
  } else if (pid_ > 0 && !exit_ && !lost_) {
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

void ChildProcess::reap_leader() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  if (!exit_) exit_ = exit_of(status);
  unreaped_ = false;
  reaped();
}

std::expected<std::optional<ChildExit>, std::string> ChildProcess::try_wait_leader() {
  while (true) {
    siginfo_t info{};
    // WNOWAIT: the zombie keeps the pid, and so the group's number, from being given to another.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == 0) return std::nullopt;
      ChildExit exit;
      if (info.si_code == CLD_EXITED) {
        exit.exit_code = info.si_status;
      } else {
        exit.signal = info.si_status;
      }
      exit_ = exit;
      unreaped_ = true;
      return exit_;
    }
    if (errno == EINTR) continue;
    const int error = errno;
    lost_ = true;
    reaped();
    return std::unexpected(os_error_text(error));
  }
}

bool ChildProcess::end_tree(const TreeStop& stop) {
  if (!tree_ || pid_ <= 0) return true;
  const bool ended = end_process_tree(*tree_, stop);
  if (lost_) return ended;
  // The leader was among the members; once it is gone its zombie can be reaped.
  if (!exit_) {
    auto state = try_wait_leader();
    if (!state || !*state) return false;
  }
  if (unreaped_) reap_leader();
  return ended;
}

std::expected<std::optional<ChildExit>, std::string> ChildProcess::try_wait() {
  if (exit_) return exit_;
  if (lost_) return std::unexpected(os_error_text(ECHILD));
  if (tree_) return try_wait_leader();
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

void ChildProcess::interrupt() { signal_group(SIGINT); }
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
  std::map<pid_t, ProcessTreeId> trees;
  {
    std::lock_guard lock(live.mutex);
    pids = live.pids;
    trees = live.trees;
  }
  if (pids.empty()) return;
  // A tree's members that left its group are ended first, while its leader still holds the group.
  for (const auto& [pid, id] : trees) {
    (void)end_process_tree(id, TreeStop{std::chrono::milliseconds(0), grace, grace});
  }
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
