#pragma once
// Waiting for a state another process or thread reaches, never for a moment: each helper looks
// again until the state holds, up to a limit that only guards against a hang (a loaded machine may
// take long, a test must not fail for that).

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace vlm::testing {

// Long enough for any machine however busy; reached only when the state never comes.
inline constexpr std::chrono::milliseconds hang_limit{std::chrono::minutes(2)};

// True once `condition` holds, looked at again every few milliseconds; false at the limit.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = hang_limit);

// The state letter of /proc/<pid>/stat (R, S, D, T, t, Z, ...); nothing once the process is gone.
std::optional<char> process_state(pid_t pid);
// True while the process exists and is no zombie.
bool is_alive(pid_t pid);
// Sends SIGSTOP and returns once the process is seen stopped: kill() returns before the target has
// stopped, and it goes on running until the kernel next takes it off its core.
bool stop_process(pid_t pid, std::chrono::milliseconds limit = hang_limit);
// Waits until the process is stopped (state T or t).
bool wait_until_stopped(pid_t pid, std::chrono::milliseconds limit = hang_limit);
// Waits until the process is gone or a zombie (killed orphans are init's to reap).
bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit = hang_limit);

// The next line a child writes to `fd` (without its newline): the child says it got somewhere.
// Nothing when the pipe closed first or at the limit. Reads one byte at a time, so nothing past
// the line is taken from the pipe.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit = hang_limit);

}  // namespace vlm::testing
