#include "device/engine.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include <fmt/core.h>

#include "host/resource_dir.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "util/text.hpp"

namespace vlm::device {

namespace fs = std::filesystem;

namespace {

constexpr const char* engine_name = "pymobiledevice3";

// "Exists" as the locator means it: the file system returns the entry's metadata.
bool entry_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::string locate_backup_engine() {
  if (const char* value = std::getenv("VELMARINTH_PMD3"); value != nullptr) {
    const std::string text(value);
    if (util::is_valid_utf8(text) && !util::trim(text).empty()) return text;
  }
  auto& cell = host::resource_dir_cell();
  if (auto folder = cell.folder()) {
    const fs::path candidate = *folder / "resources" / "pmd3" / engine_name;
    if (entry_exists(candidate)) return candidate.string();
  }
  if (auto exe_dir = platform::executable_dir()) {
    const fs::path bundled = *exe_dir / "resources" / "pmd3" / engine_name;
    if (entry_exists(bundled)) return bundled.string();
    const fs::path beside = *exe_dir / engine_name;
    if (entry_exists(beside)) return beside.string();
  }
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    const fs::path candidate = fs::path(home) / ".pmd3-test-venv" / "bin" / engine_name;
    if (entry_exists(candidate)) return candidate.string();
  }
  return engine_name;
}

std::string describe_engine_resolution() {
  const std::string resolved = locate_backup_engine();
  const bool exists = entry_exists(resolved);
  std::string resource;
  auto& cell = host::resource_dir_cell();
  switch (cell.state()) {
    case host::ResourceDirCell::State::unset:
      resource = "unset";
      break;
    case host::ResourceDirCell::State::empty:
      resource = "resolved-empty";
      break;
    case host::ResourceDirCell::State::folder:
      resource = cell.folder()->string();
      break;
  }
  return fmt::format("[resolved='{}' exists={} resource_dir={}]", resolved, exists ? "true" : "false", resource);
}

std::expected<std::string, std::string> engine_self_test(std::chrono::milliseconds time_limit) {
  platform::ProcessOptions options;
  options.timeout = time_limit;
  options.on_timeout = platform::OnTimeout::abandon;
  options.input = platform::StandardInput::inherit;
  auto run = platform::run_process({locate_backup_engine(), "version"}, options);
  if (!run) {
    if (run.error().kind == platform::ProcessFailure::Kind::timed_out) {
      return std::unexpected(std::string("pymobiledevice3 version timed out"));
    }
    return std::unexpected("spawn failed: " + run.error().message);
  }
  const std::string out(util::trim(util::utf8_lossy(run->standard_output)));
  const std::string err(util::trim(util::utf8_lossy(run->standard_error)));
  if (!run->success()) {
    const std::string code = run->exit_code ? std::to_string(static_cast<std::int32_t>(*run->exit_code))
                                            : fmt::format("signal {}", run->signal);
    return std::unexpected(fmt::format("ran but exited {}: {}", code, err));
  }
  return "OK: pymobiledevice3 version => " + (out.empty() ? err : out);
}

bool apple_device_support_present() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(27015);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      pollfd poll_fd{fd, POLLOUT, 0};
      if (::poll(&poll_fd, 1, 500) == 1) {
        int error = 0;
        socklen_t length = sizeof error;
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
    }
    ::close(fd);
    if (connected) return true;
  }
  // On Linux the multiplexing daemon listens on a Unix socket instead of the TCP port.
  struct stat info {};
  return ::stat("/var/run/usbmuxd", &info) == 0 && S_ISSOCK(info.st_mode);
}

std::expected<std::string, std::string> run_driver_install_mode() {
  if (apple_device_support_present()) return std::string("already");
  return std::unexpected(
      std::string("Apple's USB driver can't be installed by Velmarinth on Linux. Install usbmuxd from your "
                  "distribution's packages, then try again."));
}

}  // namespace vlm::device
