/*
 * Mounts a tmpfs of limited size for the object's lifetime, keeping an error text when that fails.
 */
#include "support/small_volume.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace vlm::testing {

SmallVolume::SmallVolume(const std::filesystem::path& folder, std::size_t bytes) : path_(folder) {
  // Not checked here: without the folder, the mount below fails and reports it.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    error_ = "cannot mount a small tmpfs on " + folder.string() + ": " + std::strerror(errno);
  }
}

SmallVolume::~SmallVolume() {
  // MNT_DETACH unmounts even while files are still open.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace vlm::testing
