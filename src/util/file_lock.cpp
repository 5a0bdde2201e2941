#include "util/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "util/path_lock.hpp"

namespace vlm::util {

namespace {

bool locks_unsupported(int code) { return code == ENOLCK || code == EOPNOTSUPP || code == ENOSYS || code == EINVAL; }

FileLock lock_or_nothing(std::expected<FileLock, LockFailure> taken) { return taken ? std::move(*taken) : FileLock(); }

}  // namespace

std::expected<FileLock, LockFailure> lock_descriptor(UniqueFd fd, LockWait wait) {
  if (fd.get() < 0) return std::unexpected(LockFailure::system);
  const int operation = wait == LockWait::wait ? LOCK_EX : LOCK_EX | LOCK_NB;
  int result = 0;
  do {
    result = ::flock(fd.get(), operation);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return FileLock(std::move(fd));
  if (errno == EWOULDBLOCK) return std::unexpected(LockFailure::held);
  return std::unexpected(locks_unsupported(errno) ? LockFailure::unsupported : LockFailure::system);
}

std::expected<FileLock, LockFailure> lock_file_at(int folder, const std::string& name, LockWait wait) {
  // O_NONBLOCK: a FIFO planted at the name would otherwise hold the open until a writer came.
  UniqueFd fd(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(LockFailure::system);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(LockFailure::system);
  return lock_descriptor(std::move(fd), wait);
}

FileGuard::FileGuard(const std::filesystem::path& file) {
  std::filesystem::path lock_file = file;
  lock_file += ".lock";
  mutex_ = path_lock(lock_file);
  local_ = std::unique_lock(*mutex_);
  shared_ = lock_or_nothing(lock_file_at(AT_FDCWD, lock_file.string(), LockWait::wait));
}

FolderGuard::FolderGuard(const std::filesystem::path& folder) {
  mutex_ = path_lock(folder);
  local_ = std::unique_lock(*mutex_);
  shared_ = lock_or_nothing(
      lock_descriptor(UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), LockWait::wait));
}

}  // namespace vlm::util
