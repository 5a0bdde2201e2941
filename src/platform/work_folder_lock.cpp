#include "platform/work_folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "util/regular_file.hpp"
#include "util/unique_fd.hpp"

namespace vlm::platform {

namespace fs = std::filesystem;

namespace {

// The lock files this process holds, by folder, open for the life of the process.
std::mutex held_mutex;
std::map<fs::path, util::UniqueFd> held;

fs::path lock_file_of(const fs::path& folder) {
  fs::path file = folder;
  file += ".lock";
  return file;
}

// The private folder is this user's alone; looked at before it is opened and never through a link
// all the same, and never inherited by a child process, which would keep the hold after this
// process ended.
util::UniqueFd open_lock_file(const fs::path& folder) {
  auto fd = util::open_regular_path(lock_file_of(folder), {.write = true, .create = true, .mode = 0600});
  return fd ? std::move(*fd) : util::UniqueFd(-1);
}

int flock_retrying(int fd, int operation) {
  int result = 0;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

void hold_work_folder(const fs::path& folder) {
  const std::lock_guard lock(held_mutex);
  if (held.contains(folder)) return;
  util::UniqueFd fd = open_lock_file(folder);
  if (fd.get() < 0) return;
  // Blocks only while a purge holds the lock exclusively; the purge is short.
  if (flock_retrying(fd.get(), LOCK_SH) != 0) return;
  held.emplace(folder, std::move(fd));
}

bool run_unless_held(const fs::path& folder, const std::function<void()>& job) {
  const std::lock_guard lock(held_mutex);
  const auto own = held.find(folder);
  util::UniqueFd opened(-1);
  int fd = -1;
  if (own != held.end()) {
    // Turned exclusive through our own descriptor; another process's shared lock still stops it.
    fd = own->second.get();
  } else {
    opened = open_lock_file(folder);
    fd = opened.get();
  }
  if (fd < 0) {
    // No lock file can be had, so no other process can hold one either.
    job();
    return true;
  }
  const bool alone = flock_retrying(fd, LOCK_EX | LOCK_NB) == 0;
  if (alone) job();
  // Our own hold goes back to shared (a failed conversion has dropped it); a lock of our own
  // opening ends when `opened` closes.
  if (own != held.end()) flock_retrying(fd, LOCK_SH);
  return alone;
}

void remove_work_folder_unless_held(const fs::path& folder) {
  run_unless_held(folder, [&] {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  });
}

}  // namespace vlm::platform
