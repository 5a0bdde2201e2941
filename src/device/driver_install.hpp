#pragma once
// Installing Apple's USB driver: the driver pointer, the download with its running SHA-256, the
// digest check and the silent installer run. Linux builds carry no download addresses, so there
// only tests reach the download; `ensure_apple_driver` (engine.hpp) decides.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::device {

inline constexpr std::string_view driver_installer_file_name = "Velmarinth-AppleMobileDeviceSupport64.msi";
inline constexpr std::chrono::milliseconds driver_pointer_time_limit{15'000};

// Where the installer can be downloaded and the digest it must have.
struct DriverPointer {
  std::string url;
  std::string sha256;
};

// One JSON object with the text members `url` and `sha256` (others ignored). The error is for
// logs only: a pointer that cannot be used just selects the fallback.
std::expected<DriverPointer, std::string> parse_driver_pointer(std::string_view bytes);

// Runs the program of argv[0] with the remaining arguments and waits for it; its exit code, or the
// system's description when it could not be started or awaited.
using InstallerLauncher = std::function<std::expected<int, std::string>(const std::vector<std::string>& argv)>;

struct DriverInstallSettings {
  std::string pointer_url;
  std::string fallback_installer_url;
  std::string fallback_installer_sha256;  // 64 lower-case hexadecimal digits
  std::chrono::milliseconds pointer_time_limit = driver_pointer_time_limit;
  std::filesystem::path temp_folder;  // empty: the system's temporary folder
  InstallerLauncher launch;           // empty: nothing can run the installer here

  // True when there is somewhere to download from.
  bool configured() const { return !pointer_url.empty() || !fallback_installer_url.empty(); }
};

// The built-in values: empty on Linux, where Apple's driver does not exist.
DriverInstallSettings built_in_driver_install_settings();

// The PowerShell script that runs msiexec elevated on `installer` and exits with its code (1223
// when the elevation is declined). The path sits in a single-quoted string, so every character
// PowerShell reads as a single quote is doubled.
std::string driver_install_script(std::string_view installer);

// Learns the installer source, downloads the installer into the temporary folder, checks its
// digest and runs it; "installed" or the user's sentence. Never checks for the driver first.
std::expected<std::string, std::string> download_and_install_apple_driver(const DriverInstallSettings& settings);

}  // namespace vlm::device
