#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/folders.hpp"
#include "util/unique_fd.hpp"

namespace vlm::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view raise_request = "raise\n";
constexpr std::string_view heard_answer = "ok\n";
// A first start that has taken the lock binds its socket at once; one that never answers is hung.
constexpr std::chrono::milliseconds connect_patience{5000};
constexpr std::chrono::milliseconds answer_patience{15000};

// FNV-1a: the same name in every build, for the folder's path of any length.
std::uint64_t name_hash(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return address;
}

// Reads until the text ends in a line feed, the peer closes, or the time is up.
std::string read_line(int fd, std::chrono::milliseconds patience) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (text.size() < 64 && (text.empty() || text.back() != '\n')) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::expected<void, std::string> hand_over(const fs::path& socket_path) {
  const auto address = socket_address(socket_path);
  if (!address) return std::unexpected(std::string("the path of its socket is too long"));
  const auto deadline = std::chrono::steady_clock::now() + connect_patience;
  while (true) {
    util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      send_all(fd.get(), raise_request);
      if (read_line(fd.get(), answer_patience) == heard_answer) return {};
      return std::unexpected(std::string("it did not answer"));
    }
    const int error = errno;
    if ((error != ECONNREFUSED && error != ENOENT) || std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(os_error_text(error));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

struct InstanceClaim::State {
  util::UniqueFd lock{-1};
  util::UniqueFd listener{-1};
  fs::path socket_path;
  std::once_flag served;
};

InstanceClaim::InstanceClaim(std::unique_ptr<State> state) : state_(std::move(state)) {}
InstanceClaim::InstanceClaim(InstanceClaim&&) noexcept = default;
InstanceClaim& InstanceClaim::operator=(InstanceClaim&&) noexcept = default;

InstanceClaim::~InstanceClaim() {
  // The serving thread is never joined (the claim lasts as long as the process); the name goes
  // with the claim so that the next first start binds it afresh.
  if (state_ && state_->listener.get() >= 0) ::unlink(state_->socket_path.c_str());
}

void InstanceClaim::serve(std::function<void()> raise) {
  std::call_once(state_->served, [&] {
    const int listener = state_->listener.get();
    if (listener < 0) return;
    std::thread([listener, raise = std::move(raise)] {
      while (true) {
        util::UniqueFd peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (peer.get() < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        // Only this user's starts are answered (the folder is private; this is its second wall).
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
            credentials.uid != ::geteuid()) {
          continue;
        }
        if (read_line(peer.get(), std::chrono::milliseconds(2000)) != raise_request) continue;
        raise();
        send_all(peer.get(), heard_answer);
      }
    }).detach();
  });
}

std::expected<std::optional<InstanceClaim>, std::string> claim_or_hand_over(const fs::path& config_dir,
                                                                            LaterStart later) {
  auto folder = private_temp_dir();
  if (!folder) return std::unexpected(folder.error());
  const std::string name = fmt::format("instance-{:016x}", name_hash(config_dir.lexically_normal().string()));
  auto state = std::make_unique<InstanceClaim::State>();
  const fs::path lock_path = *folder / (name + ".lock");
  state->socket_path = *folder / (name + ".sock");
  state->lock = util::UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (state->lock.get() < 0) return std::unexpected(fmt::format("{}: {}", lock_path.string(), os_error_text(errno)));
  if (::flock(state->lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(fmt::format("{}: {}", lock_path.string(), os_error_text(errno)));
    if (later == LaterStart::run_beside) return std::nullopt;
    auto handed = hand_over(state->socket_path);
    if (!handed)
      return std::unexpected("Velmarinth is already running, but its window did not answer: " + handed.error());
    return std::nullopt;
  }
  // The lock is ours: a socket of that name is a leftover of a first start that has ended.
  ::unlink(state->socket_path.c_str());
  if (const auto address = socket_address(state->socket_path)) {
    util::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() >= 0 &&
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 &&
        ::listen(listener.get(), 16) == 0) {
      state->listener = std::move(listener);
    }
  }
  // Without a socket later starts cannot be answered; they say so, and this start still runs.
  return std::optional<InstanceClaim>(InstanceClaim(std::move(state)));
}

}  // namespace vlm::platform
