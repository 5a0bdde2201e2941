/*
 * Takes exclusive flock locks on descriptors, lock files and folders. lock_file_at opens and
 * checks a file, then hands it to lock_descriptor, whose FileLock keeps the descriptor, and so the
 * lock, alive. The guards take a mutex of this process first and the flock second, and go on with
 * the mutex alone when the flock can't be had.
 */
#include "util/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>

#include "util/path_lock.hpp"
#include "util/regular_file.hpp"

namespace vlm::util {

namespace {

bool locks_unsupported(int code) { return code == ENOLCK || code == EOPNOTSUPP || code == ENOSYS || code == EINVAL; }

FileLock lock_or_nothing(std::expected<FileLock, LockFailure> taken) { return taken ? std::move(*taken) : FileLock(); }

// An empty result means the file is acceptable. A link can only show up when the caller looked
// without following it.
std::string refused_kind_of(const struct stat& info) {
  if (S_ISLNK(info.st_mode)) return "a link";
  if (S_ISFIFO(info.st_mode)) return "a pipe";
  if (S_ISDIR(info.st_mode)) return "a folder";
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  if (info.st_uid != ::geteuid()) return "another user's file";
  return {};
}

}  // namespace

std::expected<FileLock, LockFailure> lock_descriptor(UniqueFd fd, LockWait wait) {
  if (fd.get() < 0) return std::unexpected(LockFailure::system);
  const int operation = wait == LockWait::wait ? LOCK_EX : LOCK_EX | LOCK_NB;
  int result = 0;
  // A signal can interrupt a waiting flock, which is then simply asked again.
  do {
    result = ::flock(fd.get(), operation);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return FileLock(std::move(fd));
  if (errno == EWOULDBLOCK) return std::unexpected(LockFailure::held);
  return std::unexpected(locks_unsupported(errno) ? LockFailure::unsupported : LockFailure::system);
}

// A name that can't be looked at, a missing one included, also gives the empty text.
std::string refused_lock_kind(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return refused_kind_of(info);
}

// A name with a slash is opened as a path, and `folder` then plays no part.
std::expected<FileLock, LockFailure> lock_file_at(int folder, const std::string& name, LockWait wait) {
  // Looked at before it is opened: a device node or a FIFO planted at the name (a drive mounted
  // without nodev) is refused without ever being opened, read-write least of all.
  std::expected<UniqueFd, OpenFailure> fd =
      name.find('/') == std::string::npos ? open_regular_at(folder, name, {.write = true, .create = true, .mode = 0600})
                                          : open_regular_path(name, {.write = true, .create = true, .mode = 0600});
  if (!fd) {
    // A link, a folder, a special file or a swap at the name; a name that cannot be made is no refusal.
    const OpenRefusal kind = fd.error().kind;
    return std::unexpected(kind == OpenRefusal::system || kind == OpenRefusal::missing ? LockFailure::system
                                                                                       : LockFailure::refused);
  }
  // The checks run again on the open file itself, which a swap of the name can no longer change;
  // its owner is compared here.
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0) return std::unexpected(LockFailure::system);
  if (!refused_kind_of(info).empty()) return std::unexpected(LockFailure::refused);
  return lock_descriptor(std::move(*fd), wait);
}

FileGuard::FileGuard(const std::filesystem::path& file) {
  std::filesystem::path lock_file = file;
  lock_file += ".lock";
  mutex_ = path_lock(lock_file);
  // Members are destroyed in reverse order: the flock goes first, then this mutex, which `mutex_`
  // keeps alive until it is unlocked.
  local_ = std::unique_lock(*mutex_);
  shared_ = lock_or_nothing(lock_file_at(AT_FDCWD, lock_file.string(), LockWait::wait));
}

FolderGuard::FolderGuard(const std::filesystem::path& folder) {
  mutex_ = path_lock(folder);
  local_ = std::unique_lock(*mutex_);
  // A failed open passes -1 on, which lock_descriptor answers with an error, so only the mutex is
  // held.
  shared_ = lock_or_nothing(
      lock_descriptor(UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), LockWait::wait));
}

}  // namespace vlm::util
