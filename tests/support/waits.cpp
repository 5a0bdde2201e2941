/*
 * Polls for conditions and process states, and reads lines from a descriptor under a deadline. The
 * process waits all go through wait_until, with a condition built on the state letter that
 * process_state takes from /proc. Deadlines use the steady clock, so a change of the system time
 * does not move them.
 */
#include "support/waits.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

namespace vlm::testing {

using Clock = std::chrono::steady_clock;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Looked at before the deadline, so even a limit of zero checks once.
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::optional<char> process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses itself; the state follows the last ')'.
  const auto close = line.rfind(')');
  // For "7 (a) b) S 1" the last ')' is at index 6, and the letter stands two further on, at 8.
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  return line[close + 2];
}

bool is_alive(pid_t pid) {
  const auto state = process_state(pid);
  return state && *state != 'Z' && *state != 'X';
}

bool wait_until_stopped(pid_t pid, std::chrono::milliseconds limit) {
  return wait_until(
      [pid] {
        const auto state = process_state(pid);
        return state && (*state == 'T' || *state == 't');
      },
      limit);
}

bool stop_process(pid_t pid, std::chrono::milliseconds limit) {
  return ::kill(pid, SIGSTOP) == 0 && wait_until_stopped(pid, limit);
}

bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
  return wait_until([pid] { return !is_alive(pid); }, limit);
}

std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string line;
  for (;;) {
    // Worked out anew each round, so bytes that trickle in cannot extend the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // At the end of the stream an unfinished line is dropped, not returned.
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace vlm::testing
