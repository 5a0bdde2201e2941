#include "archive/device_busy.hpp"

#include <fcntl.h>

#include <mutex>
#include <set>

#include <fmt/core.h>

#include "platform/folders.hpp"
#include "util/dir_fd.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

namespace {

struct BusyDevices {
  std::mutex mutex;
  std::set<std::string, std::less<>> udids;
};

BusyDevices& busy_devices() {
  static BusyDevices devices;
  return devices;
}

bool names_one_entry(std::string_view udid) {
  return !udid.empty() && udid.find('/') == std::string_view::npos && udid.find('\0') == std::string_view::npos &&
         udid != "." && udid != "..";
}

std::string refused_lock_text(const fs::path& file, const std::string& kind) {
  return fmt::format("Refusing {}: it is {}, not a lock file of yours. Remove it and try again.", file.string(),
                     kind.empty() ? std::string("not a lock file") : kind);
}

// Where the location's file system keeps no locks (some network and FUSE mounts), the other
// windows and vlm-invoke of this computer still meet in the configuration folder.
std::expected<util::FileLock, std::string> lock_in_config_folder(std::string_view udid) {
  const auto config = platform::app_config_dir();
  if (!config) return util::FileLock();
  const fs::path folder = *config / "device-locks";
  if (util::create_private_folders(folder)) return util::FileLock();
  const std::string name = fmt::format("{}.lock", udid);
  auto locked = util::lock_file_at(AT_FDCWD, (folder / name).string(), util::LockWait::fail_if_held);
  if (locked) return std::move(*locked);
  switch (locked.error()) {
    case util::LockFailure::held:
      return std::unexpected(std::string(device_busy_elsewhere_text));
    case util::LockFailure::refused:
      return std::unexpected(
          refused_lock_text(folder / name, util::refused_lock_kind(AT_FDCWD, (folder / name).string())));
    case util::LockFailure::unsupported:
    case util::LockFailure::system:
      break;
  }
  return util::FileLock();
}

// The location's lock of the device. Whatever stands at its name instead of a lock file of this
// user refuses the work: another user who can write the location could otherwise switch the lock
// off. A name that cannot be made (a read-only location) holds only this process's claim.
std::expected<util::FileLock, std::string> lock_in_location(std::string_view udid, int root, const fs::path& shown) {
  if (root < 0 || !names_one_entry(udid)) return util::FileLock();
  const std::string name = device_lock_name(udid);
  auto locked = util::lock_file_at(root, name, util::LockWait::fail_if_held);
  if (locked) return std::move(*locked);
  switch (locked.error()) {
    case util::LockFailure::held:
      return std::unexpected(std::string(device_busy_elsewhere_text));
    case util::LockFailure::refused: {
      std::error_code unread;
      const fs::path file = (shown.empty() ? fs::read_symlink(util::folder_fd_path(root), unread) : shown) / name;
      return std::unexpected(refused_lock_text(file, util::refused_lock_kind(root, name)));
    }
    case util::LockFailure::unsupported:
      return lock_in_config_folder(udid);
    case util::LockFailure::system:
      break;
  }
  return util::FileLock();
}

}  // namespace

DeviceClaim::~DeviceClaim() {
  if (!held_) return;
  auto& devices = busy_devices();
  std::lock_guard lock(devices.mutex);
  devices.udids.erase(udid_);
}

std::string device_lock_name(std::string_view udid) { return fmt::format(".{}.lock", udid); }

std::expected<DeviceClaim, std::string> claim_device_at(std::string_view udid, int root, const fs::path& shown) {
  auto& devices = busy_devices();
  {
    std::lock_guard lock(devices.mutex);
    if (!devices.udids.emplace(udid).second) return std::unexpected(std::string(device_busy_text));
  }
  DeviceClaim claim{std::string(udid)};
  auto shared = lock_in_location(udid, root, shown);
  if (!shared) return std::unexpected(std::move(shared.error()));
  claim.shared_ = std::move(*shared);
  return claim;
}

std::expected<DeviceClaim, std::string> claim_device(std::string_view udid, const std::filesystem::path& root) {
  const util::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return claim_device_at(udid, root_fd.get(), root);
}

}  // namespace vlm::archive
