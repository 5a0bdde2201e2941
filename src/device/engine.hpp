#pragma once
// Finding and running the device tool, the engine self-test and the device-support check.

#include <chrono>
#include <expected>
#include <string>

namespace vlm::device {

inline constexpr std::chrono::milliseconds self_test_time_limit{20'000};

// The device tool's path, decided anew for every run.
std::string locate_backup_engine();

// "[resolved='…' exists=… resource_dir=…]".
std::string describe_engine_resolution();

// Runs the device tool with "version"; success or failure text.
std::expected<std::string, std::string> engine_self_test(std::chrono::milliseconds time_limit = self_test_time_limit);

// True when a device-multiplexing service is reachable: TCP 127.0.0.1:27015 within 500 ms, or
// the usbmuxd socket of Linux systems.
bool apple_device_support_present();

// "already" when device support is present; on Linux nothing can be installed by us.
std::expected<std::string, std::string> run_driver_install_mode();

}  // namespace vlm::device
