#pragma once
// Finding and running the device tool, the engine self-test and the device-support check.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "device/driver_install.hpp"

namespace vlm::device {

inline constexpr std::chrono::milliseconds self_test_time_limit{20'000};

// The device tool's path, decided anew for every run.
std::string locate_backup_engine();

// "[resolved='…' exists=… resource_dir=…]".
std::string describe_engine_resolution();

// Runs the device tool with "version"; success or failure text.
std::expected<std::string, std::string> engine_self_test(std::chrono::milliseconds time_limit = self_test_time_limit);

// Where the device-multiplexing service of Linux, usbmuxd, is looked for.
struct DeviceSupportOptions {
  std::chrono::milliseconds connect_limit{500};
  std::vector<std::filesystem::path> installed_at{"/usr/sbin/usbmuxd"};  // besides the search path
};

// True when the service accepts a connection where the device tool connects: the address of
// USBMUXD_SOCKET_ADDRESS ("host:port" over TCP, else a socket path), else /var/run/usbmuxd, else
// TCP 127.0.0.1:27015.
bool device_service_answers(const DeviceSupportOptions& options = {});

// True when the service answers or usbmuxd is installed (Debian starts it from udev when a device
// is plugged in, so an installed service that does not answer is normal).
bool apple_device_support_present(const DeviceSupportOptions& options = {});

// "already" when device support is present, without any network access; otherwise the download and
// installation, or on a build without download addresses (Linux) the sentence saying what to
// install instead. The install_apple_driver command and the --install-driver mode share it.
std::expected<std::string, std::string> ensure_apple_driver(
    const DriverInstallSettings& settings = built_in_driver_install_settings(),
    const DeviceSupportOptions& support = {});

}  // namespace vlm::device
