#include "messages/picture_worker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

  // Only the two pipes and the null device: nothing else of ours is open in the worker.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input->read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output->write.get(), STDOUT_FILENO);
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

  std::vector<std::string> argv = {std::string(worker_program),
                                   job == PictureJob::thumbnail ? "thumbnail" : "display",
                                   std::to_string(side),
                                   std::to_string(limits.memory_bytes),
                                   std::to_string(limits.cpu_seconds),
                                   std::to_string(::getpid())};
  std::vector<char*> args;
  for (auto& argument : argv) args.push_back(argument.data());
  args.push_back(nullptr);
  // No environment: nothing of ours, and no variable that steers a library, reaches the worker.
  char* environment[] = {nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environment);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0)
    return failure(Kind::failed, "Couldn't start the picture worker: " + std::string(strerror(spawned)));
  input->read.reset();
  output->write.reset();
  ::fcntl(input->write.get(), F_SETFL, O_NONBLOCK);

  const auto deadline = Clock::now() + limits.wall_time;
  PipeSignalBlocked pipe_signal;
  std::size_t written = 0;
  std::string out;
  bool timed_out = false;
  bool overflowed = false;
  while (output->read.get() >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      timed_out = true;
      break;
    }
    pollfd fds[2] = {{output->read.get(), POLLIN, 0}, {input->write.get(), POLLOUT, 0}};
    const nfds_t count = input->write.get() >= 0 ? 2 : 1;
    const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t put = ::write(input->write.get(), bytes.data() + written, bytes.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == bytes.size()) input->write.reset();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[65536];
      const ssize_t got = ::read(output->read.get(), buffer, sizeof buffer);
      if (got > 0) {
        out.append(buffer, static_cast<std::size_t>(got));
        if (out.size() > max_answer_bytes) {
          overflowed = true;
          break;
        }
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        output->read.reset();
      }
    }
  }
  if (timed_out || overflowed) ::kill(pid, SIGKILL);
  input->write.reset();
  output->read.reset();

  int status = 0;
  rusage usage{};
  pid_t waited = -1;
  do {
    waited = ::wait4(pid, &status, 0, &usage);
  } while (waited < 0 && errno == EINTR);

  PictureWorkerAnswer answer;
  if (waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !timed_out && !overflowed) {
    answer = parse_answer(out);
  } else {
    answer.kind = Kind::killed;
    answer.message = timed_out    ? "The picture worker ran out of time."
                     : overflowed ? "The picture worker answered too much."
                     : WIFSIGNALED(status)
                         ? "The picture worker ended with signal " + std::to_string(WTERMSIG(status)) + "."
                         : "The picture worker ended with status " + std::to_string(WEXITSTATUS(status)) + ".";
  }
  answer.peak_resident_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  answer.cpu_time = std::chrono::milliseconds((usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
                                              (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000);
  return answer;
}

}  // namespace vlm::messages
