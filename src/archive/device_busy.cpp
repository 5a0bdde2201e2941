#include "archive/device_busy.hpp"

#include <fcntl.h>

#include <mutex>
#include <set>

#include <fmt/core.h>

namespace vlm::archive {

namespace {

struct BusyDevices {
  std::mutex mutex;
  std::set<std::string, std::less<>> udids;
};

BusyDevices& busy_devices() {
  static BusyDevices devices;
  return devices;
}

// The location's lock of the device; nothing when it cannot be had for a reason other than
// another holder (a read-only location, one without locks).
std::expected<util::FileLock, util::LockFailure> lock_in_location(std::string_view udid, int root) {
  // A UDID that names no single entry locks nothing across processes.
  if (root < 0 || udid.empty() || udid.find('/') != std::string_view::npos ||
      udid.find('\0') != std::string_view::npos) {
    return util::FileLock();
  }
  auto locked = util::lock_file_at(root, device_lock_name(udid), util::LockWait::fail_if_held);
  if (!locked && locked.error() != util::LockFailure::held) return util::FileLock();
  return locked;
}

}  // namespace

DeviceClaim::~DeviceClaim() {
  if (!held_) return;
  auto& devices = busy_devices();
  std::lock_guard lock(devices.mutex);
  devices.udids.erase(udid_);
}

std::string device_lock_name(std::string_view udid) { return fmt::format(".{}.lock", udid); }

std::expected<DeviceClaim, std::string> claim_device_at(std::string_view udid, int root) {
  auto& devices = busy_devices();
  {
    std::lock_guard lock(devices.mutex);
    if (!devices.udids.emplace(udid).second) return std::unexpected(std::string(device_busy_text));
  }
  DeviceClaim claim{std::string(udid)};
  auto shared = lock_in_location(udid, root);
  if (!shared) return std::unexpected(std::string(device_busy_elsewhere_text));
  claim.shared_ = std::move(*shared);
  return claim;
}

std::expected<DeviceClaim, std::string> claim_device(std::string_view udid, const std::filesystem::path& root) {
  const util::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return claim_device_at(udid, root_fd.get());
}

}  // namespace vlm::archive
