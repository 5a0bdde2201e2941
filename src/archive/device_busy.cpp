#include "archive/device_busy.hpp"

#include <mutex>
#include <set>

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

}  // namespace

DeviceClaim::~DeviceClaim() {
  if (!held_) return;
  auto& devices = busy_devices();
  std::lock_guard lock(devices.mutex);
  devices.udids.erase(udid_);
}

std::expected<DeviceClaim, std::string> claim_device(std::string_view udid) {
  auto& devices = busy_devices();
  std::lock_guard lock(devices.mutex);
  if (!devices.udids.emplace(udid).second) return std::unexpected(std::string(device_busy_text));
  return DeviceClaim(std::string(udid));
}

}  // namespace vlm::archive
