#pragma once
// Exclusive locks that hold across processes (flock): a second window, vlm-invoke, or another
// computer on a shared drive where its file system carries locks. Where a file system has none
// (some network and FUSE mounts answer ENOLCK or EOPNOTSUPP), a lock reads as unsupported and the
// caller decides; the guards below then keep only this process's threads apart.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "util/unique_fd.hpp"

namespace vlm::util {

enum class LockWait { wait, fail_if_held };

enum class LockFailure {
  held,         // fail_if_held, and another holder has it
  unsupported,  // the file system keeps no locks
  system,       // the lock file could not be opened, or another failure
  refused,      // something other than a regular file of this user is at the lock's name
};

// An exclusive lock, released when destroyed (or when its descriptor closes).
class FileLock {
 public:
  FileLock() : fd_(-1) {}
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  bool held() const { return fd_.get() >= 0; }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Locks the open file or folder `fd` exclusively; the lock owns it afterwards.
std::expected<FileLock, LockFailure> lock_descriptor(UniqueFd fd, LockWait wait);

// Locks the file `name` inside the folder `folder` (or, with AT_FDCWD, the file at the path `name`),
// creating it (mode 0600) when missing. The name is looked at before it is opened (regular_file.hpp):
// a link, anything but a regular file, or a file of another user at the name is refused
// (LockFailure::refused) without blocking, and a device node or a pipe there is never opened.
std::expected<FileLock, LockFailure> lock_file_at(int folder, const std::string& name, LockWait wait);

// What is at `name` in `folder` instead of a lock file of this user, in words ("a link", "a pipe",
// "a folder", "another user's file", "not a regular file"); empty when nothing there is refused.
std::string refused_lock_kind(int folder, const std::string& name);

// Holds "<file>.lock" beside a file that is read, changed and written whole, so changes made by
// two processes (or two threads) one after the other both stay. The lock file is never removed:
// two holders could then lock two different files of one name.
class FileGuard {
 public:
  explicit FileGuard(const std::filesystem::path& file);

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> local_;
  FileLock shared_;
};

// The same for a folder whose files are rewritten (a backup's summary file): the lock is the
// folder's own, so nothing is added to it.
class FolderGuard {
 public:
  explicit FolderGuard(const std::filesystem::path& folder);

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> local_;
  FileLock shared_;
};

}  // namespace vlm::util
