/*
 * Locates the device tool, tries it out, and decides whether the machine can already talk to
 * devices. The location is worked out afresh on each call from the environment and the file
 * system, with no result kept here. Device support is judged by connecting to the service first
 * and by looking for its program second. ensure_apple_driver builds on that check and turns to the
 * driver download only when support is absent and the settings name a source.
 */
#include "device/engine.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "device/tool_run.hpp"
#include "host/resource_dir.hpp"
#include "platform/folders.hpp"
#include "util/text.hpp"

namespace vlm::device {

namespace fs = std::filesystem;

namespace {

constexpr const char* engine_name = "pymobiledevice3";

// "Exists" as the locator means it: the file system returns the entry's metadata.
bool entry_exists(const fs::path& path) {
  // stat follows links, so a dangling link counts as missing, while a folder or a file without
  // execute permission counts as existing.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

// The first match wins: the environment override, the resource folder, the folders around the
// executable, the home folder, then the bare name. The override is not checked for existence, so a
// wrong path shows up when the tool is run instead of quietly selecting another copy.
std::string locate_backup_engine() {
  if (const char* value = std::getenv("VELMARINTH_PMD3"); value != nullptr) {
    const std::string text(value);
    // Trimming serves only to detect a blank value; the override is returned with its spaces
    // intact.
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
  // With no folder in the name, finding the program is left to whoever starts it.
  return engine_name;
}

std::string describe_engine_resolution() {
  const std::string resolved = locate_backup_engine();
  // A bare name is looked up in the current folder here, not on PATH, so exists=false beside
  // resolved='pymobiledevice3' does not prove the tool is missing.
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
  const ToolOutcome run = run_device_tool({.arguments = {"version"}, .time_limit = time_limit});
  switch (run.kind) {
    case ToolOutcome::Kind::time_out:
      return std::unexpected(std::string("pymobiledevice3 version timed out"));
    case ToolOutcome::Kind::no_run:
      return std::unexpected("spawn failed: " + run.system_error);
    // Both kinds mean the program ran, so they share the code below, which needs its output and
    // exit status for the text.
    case ToolOutcome::Kind::failure:
    case ToolOutcome::Kind::success:
      break;
  }
  const std::string out(util::trim(util::utf8_lossy(run.standard_output)));
  const std::string err(util::trim(util::utf8_lossy(run.standard_error)));
  if (!run.succeeded()) {
    // Without an exit code the process was ended by a signal, and its number is reported instead.
    const std::string code = run.exit_code ? std::to_string(static_cast<std::int32_t>(*run.exit_code))
                                           : fmt::format("signal {}", run.signal);
    return std::unexpected(fmt::format("ran but exited {}: {}", code, err));
  }
  // A run that succeeds but prints nothing on standard output is described by its error output.
  return "OK: pymobiledevice3 version => " + (out.empty() ? err : out);
}

namespace {

// Connects without sending anything; false when no connection is made within the limit.
bool connects(int family, const sockaddr* address, socklen_t length, std::chrono::milliseconds limit) {
  // Non-blocking, so that connect returns at once and the wait in poll, not the system's much
  // longer connect time-out, sets the limit.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = false;
  if (::connect(fd, address, length) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS || errno == EAGAIN) {
    pollfd poll_fd{fd, POLLOUT, 0};
    // A refused connection also makes the socket ready, so readiness alone proves nothing;
    // SO_ERROR must be 0 as well. A poll that times out or fails counts as not connected.
    if (::poll(&poll_fd, 1, static_cast<int>(limit.count())) == 1) {
      int error = 0;
      socklen_t error_length = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

bool connects_to_socket_path(const std::string& path, std::chrono::milliseconds limit) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for a final zero byte, which the zeroed structure supplies. Linux has 108
  // bytes here, so 107 characters fit and 108 are refused instead of being cut short.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return connects(AF_UNIX, reinterpret_cast<sockaddr*>(&address), sizeof address, limit);
}

// Tries the host's addresses in turn until one connects. The limit applies to each address, so a
// name with two addresses can take 1000 ms at a limit of 500, and the name lookup comes on top.
bool connects_to_tcp(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port must be digits; a service name makes the lookup fail, which counts as no connection.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool connected = false;
  for (addrinfo* item = found; item != nullptr && !connected; item = item->ai_next) {
    connected = connects(item->ai_family, item->ai_addr, item->ai_addrlen, limit);
  }
  ::freeaddrinfo(found);
  return connected;
}

// Walks PATH from left to right. For "/usr/bin::/sbin" it tries /usr/bin, skips the empty part and
// tries /sbin; the last part has no colon and is tested before the loop gives up.
bool on_search_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && ::access((fs::path(folder) / name).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

bool device_service_answers(const DeviceSupportOptions& options) {
  // A non-empty value decides alone: if nothing answers there, the default addresses below are not
  // tried. An empty value counts as unset.
  if (const char* value = std::getenv("USBMUXD_SOCKET_ADDRESS"); value != nullptr && *value != '\0') {
    const std::string address(value);
    // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:27015" gives "[::1]" and "27015".
    // The brackets are then removed because getaddrinfo doesn't accept them.
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return connects_to_socket_path(address, options.connect_limit);
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return connects_to_tcp(host, address.substr(colon + 1), options.connect_limit);
  }
  // A daemon that stopped leaves its socket file behind, so only a connection counts.
  if (connects_to_socket_path("/var/run/usbmuxd", options.connect_limit)) return true;
  return connects_to_tcp("127.0.0.1", "27015", options.connect_limit);
}

bool apple_device_support_present(const DeviceSupportOptions& options) {
  if (device_service_answers(options)) return true;
  for (const fs::path& location : options.installed_at) {
    if (::access(location.c_str(), X_OK) == 0) return true;
  }
  // Reached when nothing answers and no listed location holds an executable, which covers
  // installations in other folders.
  return on_search_path("usbmuxd");
}

std::expected<std::string, std::string> ensure_apple_driver(const DriverInstallSettings& settings,
                                                            const DeviceSupportOptions& support) {
  // Must stay first: it is what keeps a machine with working support from downloading anything.
  if (apple_device_support_present(support)) return std::string("already");
  if (settings.configured()) return download_and_install_apple_driver(settings);
  return std::unexpected(
      std::string("Apple's USB driver can't be installed by Velmarinth on Linux. Install usbmuxd from your "
                  "distribution's packages, then try again."));
}

}  // namespace vlm::device
