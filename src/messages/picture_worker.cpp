#include "messages/picture_worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <semaphore>
#include <string_view>
#include <utility>

#include "platform/folders.hpp"

namespace vlm::messages {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view worker_program = "velmarinth-picture-worker";
// The largest answer is a 100-megapixel JPEG; far more means the worker went wrong.
constexpr std::size_t max_answer_bytes = std::size_t{96} << 20;
constexpr std::size_t max_diagnostics_bytes = 4096;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct PipeEnds {
  Fd read;
  Fd write;
};

std::optional<PipeEnds> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return PipeEnds{Fd(fds[0]), Fd(fds[1])};
}

PictureWorkerAnswer failure(PictureWorkerAnswer::Kind kind, std::string message) {
  PictureWorkerAnswer answer;
  answer.kind = kind;
  answer.message = std::move(message);
  return answer;
}

std::counting_semaphore<picture_workers_at_once>& worker_slots() {
  static std::counting_semaphore<picture_workers_at_once> slots(picture_workers_at_once);
  return slots;
}

struct Slot {
  Slot() { worker_slots().acquire(); }
  ~Slot() { worker_slots().release(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// A write to a worker that has ended must fail with EPIPE, not end this process.
struct PipeSignalBlocked {
  PipeSignalBlocked() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  }
  ~PipeSignalBlocked() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    const timespec none{};
    while (sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  sigset_t previous{};
};

PictureWorkerAnswer parse_answer(std::string& out) {
  if (out.empty()) return failure(PictureWorkerAnswer::Kind::failed, "The picture worker gave no answer.");
  PictureWorkerAnswer answer;
  const char status = out.front();
  std::string_view rest = std::string_view(out).substr(1);
  switch (status) {
    case 'P':
      answer.kind = PictureWorkerAnswer::Kind::picture;
      answer.picture.assign(rest.begin(), rest.end());
      return answer;
    case 'R':
      answer.kind = PictureWorkerAnswer::Kind::refused;
      break;
    default:
      answer.kind = PictureWorkerAnswer::Kind::failed;
      break;
  }
  answer.message.assign(rest.substr(0, max_diagnostics_bytes));
  return answer;
}

std::vector<std::string> worker_arguments(PictureJob job, int side, const PictureWorkerLimits& limits) {
  return {std::string(worker_program),
          job == PictureJob::thumbnail ? "thumbnail" : "display",
          std::to_string(side),
          std::to_string(limits.memory_bytes),
          std::to_string(limits.cpu_seconds),
          std::to_string(::getpid())};
}

// Starts the worker on the two pipes; the pid, or posix_spawn's error number.
std::expected<pid_t, int> start_worker(const fs::path& program, std::vector<std::string> argv, const PipeEnds& input,
                                       const PipeEnds& output) {
  // Only the two pipes and the null device: nothing else of ours is open in the worker.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (auto& argument : argv) args.push_back(argument.data());
  args.push_back(nullptr);
  // No environment: nothing of ours, and no variable that steers a library, reaches the worker.
  char* environment[] = {nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::unexpected(spawned);
  return pid;
}

// What the worker answered on its output, and whether the exchange was cut short.
struct Exchange {
  std::string out;
  bool timed_out = false;
  bool overflowed = false;
};

// Writes what the worker's input takes now; closes it on a failed write or once every byte is in.
void feed_worker(Fd& input, std::span<const std::uint8_t> bytes, std::size_t& written) {
  const ssize_t put = ::write(input.get(), bytes.data() + written, bytes.size() - written);
  if (put > 0) written += static_cast<std::size_t>(put);
  if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == bytes.size()) input.reset();
}

// Reads what the worker's output holds now; closes it at its end or on a failed read. False when
// the answer grew past its bound.
bool read_from_worker(Fd& output, std::string& out) {
  char buffer[65536];
  const ssize_t got = ::read(output.get(), buffer, sizeof buffer);
  if (got > 0) {
    out.append(buffer, static_cast<std::size_t>(got));
    return out.size() <= max_answer_bytes;
  }
  if (got == 0 || (errno != EAGAIN && errno != EINTR)) output.reset();
  return true;
}

// Gives the worker its bytes while reading its answer, until its output ends or the deadline passes.
Exchange exchange_with_worker(Fd& input, Fd& output, std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  Exchange exchange;
  std::size_t written = 0;
  while (output.get() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      exchange.timed_out = true;
      break;
    }
    pollfd fds[2] = {{output.get(), POLLIN, 0}, {input.get(), POLLOUT, 0}};
    const nfds_t count = input.get() >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) feed_worker(input, bytes, written);
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !read_from_worker(output, exchange.out)) {
      exchange.overflowed = true;
      break;
    }
  }
  return exchange;
}

// How the worker ended, and what it used.
struct WorkerEnd {
  pid_t waited = -1;
  int status = 0;
  rusage usage{};
};

WorkerEnd wait_for_worker(pid_t pid) {
  WorkerEnd end;
  do {
    end.waited = ::wait4(pid, &end.status, 0, &end.usage);
  } while (end.waited < 0 && errno == EINTR);
  return end;
}

// The answer of a worker that ended well, else why it was killed or how it ended; with what it used.
PictureWorkerAnswer answer_of(pid_t pid, const WorkerEnd& end, Exchange& exchange) {
  PictureWorkerAnswer answer;
  const int status = end.status;
  if (end.waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !exchange.timed_out &&
      !exchange.overflowed) {
    answer = parse_answer(exchange.out);
  } else {
    answer.kind = PictureWorkerAnswer::Kind::killed;
    answer.message = exchange.timed_out    ? "The picture worker ran out of time."
                     : exchange.overflowed ? "The picture worker answered too much."
                     : WIFSIGNALED(status)
                         ? "The picture worker ended with signal " + std::to_string(WTERMSIG(status)) + "."
                         : "The picture worker ended with status " + std::to_string(WEXITSTATUS(status)) + ".";
  }
  const rusage& usage = end.usage;
  answer.peak_resident_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  answer.cpu_time = std::chrono::milliseconds((usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                                              (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000);
  return answer;
}

}  // namespace

PictureWorkerAnswer run_picture_worker(PictureJob job, int side, std::span<const std::uint8_t> bytes,
                                       const PictureWorkerLimits& limits) {
  using Kind = PictureWorkerAnswer::Kind;
  const auto directory = platform::executable_dir();
  if (!directory) return failure(Kind::failed, "The running executable could not be found.");
  const fs::path program = *directory / worker_program;

  Slot slot;
  auto input = make_pipe();
  auto output = make_pipe();
  if (!input || !output) return failure(Kind::failed, "Couldn't create a pipe for the picture worker.");
  const auto pid = start_worker(program, worker_arguments(job, side, limits), *input, *output);
  if (!pid) return failure(Kind::failed, "Couldn't start the picture worker: " + std::string(strerror(pid.error())));
  input->read.reset();
  output->write.reset();
  ::fcntl(input->write.get(), F_SETFL, O_NONBLOCK);

  const auto deadline = Clock::now() + limits.wall_time;
  PipeSignalBlocked pipe_signal;
  Exchange exchange = exchange_with_worker(input->write, output->read, bytes, deadline);
  if (exchange.timed_out || exchange.overflowed) ::kill(*pid, SIGKILL);
  input->write.reset();
  output->read.reset();
  return answer_of(*pid, wait_for_worker(*pid), exchange);
}

}  // namespace vlm::messages
