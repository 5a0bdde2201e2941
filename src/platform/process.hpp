#pragma once
// Child processes, always from an argument vector (never a shell), with both outputs read
// concurrently and an optional deadline. Every child reads the null device as its standard input
// and is killed when this process ends, also when it is killed.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process_tree.hpp"

namespace vlm::platform {

enum class OnTimeout {
  kill,     // kill the child and wait for it
  stop,     // ask it to end (SIGTERM), kill it after the grace time, and wait for it
  abandon,  // leave it running; a reaper thread drains its output and waits for it
};

enum class Output { capture, discard };

struct ProcessOptions {
  std::optional<std::chrono::milliseconds> timeout;
  OnTimeout on_timeout = OnTimeout::kill;
  std::chrono::milliseconds stop_grace{2000};  // OnTimeout::stop: from SIGTERM to SIGKILL
  Output output = Output::capture;
  std::vector<std::pair<std::string, std::string>> environment;  // added to ours
  // The child's standard input: this open descriptor of ours (a file already checked, which the
  // child reads as /dev/stdin) instead of the null device.
  int input = -1;
  // Asked after each read of the error output with all of it so far: true ends the child at once
  // (its group killed and reaped), and the exit says so.
  std::function<bool(std::string_view standard_error)> end_when;
};

struct ProcessExit {
  std::optional<int> exit_code;  // none when a signal ended the child
  int signal = 0;
  std::string standard_output;
  std::string standard_error;
  bool ended_early = false;  // ended by `end_when`; the exit code is then none

  bool success() const { return exit_code == 0 && !ended_early; }
};

struct ProcessFailure {
  // lost: the child could not be waited for, so how it ended is unknown (never a success).
  enum class Kind { not_started, timed_out, lost };
  Kind kind;
  std::string message;  // the operating system's text when the child could not be started or waited for
  int error = 0;        // not started: the errno value of the start
};

// Runs argv[0] (looked up on PATH when it has no slash) with the remaining arguments.
std::expected<ProcessExit, ProcessFailure> run_process(const std::vector<std::string>& argv,
                                                       const ProcessOptions& options = {});

struct ChildExit {
  std::optional<int> exit_code;  // none when a signal ended the child
  int signal = 0;

  bool success() const { return exit_code == 0; }
};

// A long-lived child in a process group of its own: standard error piped to us, standard output piped too when asked
// for, else on the null device. Dropping the handle while the child runs kills its group and reaps it.
class ChildProcess {
 public:
  // Starts argv[0] (looked up on PATH when it has no slash); `environment` is added to ours.
  static std::expected<ChildProcess, ProcessFailure> spawn(
      const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& environment = {},
      bool pipe_stdout = false);
  // Starts argv[0] as the leader of a tree (process_tree.hpp): `id` gets a fresh marker, which the
  // child and all it starts carry, and the leader's pid and start time. The leader's exit is seen
  // without reaping it, so its group's number stays its own until end_tree has ended the rest.
  static std::expected<ChildProcess, ProcessFailure> spawn_tree(
      const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& environment,
      const ProcessTreeId& id);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int pid() const { return pid_; }
  // The read end of the child's standard error; the caller owns it afterwards (-1 once taken).
  int take_stderr() { return std::exchange(stderr_fd_, -1); }
  // The read end of its standard output when it was piped (-1 otherwise, or once taken).
  int take_stdout() { return std::exchange(stdout_fd_, -1); }

  // The exit when the child has ended, nothing while it runs, or the system's text when it cannot
  // be waited for.
  std::expected<std::optional<ChildExit>, std::string> try_wait();
  // Waits up to `limit` for the end; nothing when it did not come in time.
  std::expected<std::optional<ChildExit>, std::string> wait_for(std::chrono::milliseconds limit);
  // SIGINT (as Ctrl+C in a terminal), SIGTERM or SIGKILL to the child's group; nothing once the
  // child has been reaped.
  void interrupt();
  void terminate();
  void kill();
  // Terminates, waits up to `grace`, then kills and waits for the end.
  std::expected<ChildExit, std::string> stop(std::chrono::milliseconds grace);
  // A tree's leader: ends everything of the tree that still runs, the leader too (SIGINT, SIGTERM,
  // SIGKILL as `stop` says), then reaps the leader. True when nothing of the tree runs any more.
  bool end_tree(const TreeStop& stop);
  // The tree's identity, with the leader's pid and start time; none for a plain child.
  const std::optional<ProcessTreeId>& tree() const { return tree_; }

 private:
  explicit ChildProcess(int pid, int stderr_fd, int stdout_fd)
      : pid_(pid), stderr_fd_(stderr_fd), stdout_fd_(stdout_fd) {}
  void signal_group(int signal);
  void reaped();
  std::expected<std::optional<ChildExit>, std::string> try_wait_leader();
  void reap_leader();

  int pid_ = -1;
  int stderr_fd_ = -1;
  int stdout_fd_ = -1;
  std::optional<ChildExit> exit_;
  bool lost_ = false;  // waitpid failed: the pid may name another process now
  std::optional<ProcessTreeId> tree_;
  bool unreaped_ = false;  // a tree's leader has exited and is kept as a zombie
};

// Ends every child still running that run_process or ChildProcess started (SIGTERM to its group,
// SIGKILL to what is left after `grace`, and to every member of a tree it leads) and reaps them. Runs by itself when
// the process exits, so no child outlives the process; callable earlier too.
void end_all_children(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

}  // namespace vlm::platform
