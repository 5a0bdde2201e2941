#pragma once
// One claim per device at a time: archive builds, archive deletions, backup runs and bundle
// imports of the same device must not overlap (two builds in one second share a build folder; a
// deletion may remove the folder a backup run is writing). A busy device is refused at once.

#include <expected>
#include <string>
#include <string_view>

namespace vlm::archive {

inline constexpr std::string_view device_busy_text =
    "This device is busy with a backup or another archive task. Try again when it has finished.";

// Holds the device's claim until it is destroyed. Movable, not copyable.
class DeviceClaim {
 public:
  DeviceClaim(DeviceClaim&& other) noexcept : udid_(std::move(other.udid_)), held_(other.held_) { other.held_ = false; }
  DeviceClaim& operator=(DeviceClaim&&) = delete;
  DeviceClaim(const DeviceClaim&) = delete;
  DeviceClaim& operator=(const DeviceClaim&) = delete;
  ~DeviceClaim();

  const std::string& udid() const { return udid_; }

 private:
  friend std::expected<DeviceClaim, std::string> claim_device(std::string_view udid);
  explicit DeviceClaim(std::string udid) : udid_(std::move(udid)), held_(true) {}
  std::string udid_;
  bool held_ = false;
};

// Claims the device (UDIDs compared exactly) for this process, or fails with device_busy_text.
std::expected<DeviceClaim, std::string> claim_device(std::string_view udid);

}  // namespace vlm::archive
