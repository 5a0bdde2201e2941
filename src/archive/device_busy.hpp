#pragma once
// One claim per device at a time: archive builds, archive deletions, backup runs and bundle
// imports of the same device must not overlap (two builds in one second share a build folder; a
// deletion may remove the folder a backup run is writing). A busy device is refused at once.
//
// The claim holds in this process by UDID, and across processes (another window, vlm-invoke,
// another computer on a shared drive) by an exclusive lock on ".<udid>.lock" beside the live
// backup in the storage location the work is done in. That name must be a regular file of this
// user, opened without following a link: a link, a pipe, a folder or another user's file there
// refuses the work with a sentence naming it. Where the location's file system keeps no locks, the
// claim is held in the configuration folder instead (one computer's processes still meet); where
// the lock file cannot be made at all (a read-only location), only this process's claim holds.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/file_lock.hpp"

namespace vlm::archive {

inline constexpr std::string_view device_busy_text =
    "This device is busy with a backup or another archive task. Try again when it has finished.";
inline constexpr std::string_view device_busy_elsewhere_text =
    "Another Velmarinth window is backing up or archiving this iPhone. Try again when it has finished.";

// Holds the device's claim until it is destroyed. Movable, not copyable.
class DeviceClaim {
 public:
  DeviceClaim(DeviceClaim&& other) noexcept
      : udid_(std::move(other.udid_)), held_(other.held_), shared_(std::move(other.shared_)) {
    other.held_ = false;
  }
  DeviceClaim& operator=(DeviceClaim&&) = delete;
  DeviceClaim(const DeviceClaim&) = delete;
  DeviceClaim& operator=(const DeviceClaim&) = delete;
  ~DeviceClaim();

  const std::string& udid() const { return udid_; }

 private:
  friend std::expected<DeviceClaim, std::string> claim_device_at(std::string_view udid, int root,
                                                                 const std::filesystem::path& shown);
  explicit DeviceClaim(std::string udid) : udid_(std::move(udid)), held_(true) {}
  std::string udid_;
  bool held_ = false;
  util::FileLock shared_;
};

// The name of the device's lock file in the location root.
std::string device_lock_name(std::string_view udid);

// Claims the device (UDIDs compared exactly) for this process and, in the storage location
// `root`, against every other process; fails with device_busy_text or device_busy_elsewhere_text.
std::expected<DeviceClaim, std::string> claim_device(std::string_view udid, const std::filesystem::path& root);
// The same for the location root held open as `root` (-1: this process's claim only), named
// `shown` in a refusal (empty: the path the descriptor reaches).
std::expected<DeviceClaim, std::string> claim_device_at(std::string_view udid, int root,
                                                        const std::filesystem::path& shown = {});

}  // namespace vlm::archive
