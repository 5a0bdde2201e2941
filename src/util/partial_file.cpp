#include "util/partial_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/atomic_file.hpp"
#include "util/os_error.hpp"
#include "util/regular_file.hpp"

namespace vlm::util {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t suffix_length = 24;  // unguessable_suffix's digits
constexpr int name_attempts = 16;

bool is_marked_name(std::string_view name) {
  if (!name.starts_with(partial_file_prefix)) return false;
  const std::string_view suffix = name.substr(partial_file_prefix.size());
  return suffix.size() == suffix_length && suffix.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::expected<std::string, int> marked_name() {
  auto suffix = unguessable_suffix();
  if (!suffix) return std::unexpected(suffix.error());
  return std::string(partial_file_prefix) + *suffix;
}

// Whether `name` in the folder is still the file open as `fd`.
bool names_same_file(int folder, const std::string& name, int fd) {
  struct stat named {};
  struct stat opened {};
  return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

// A marked file created and locked; a sweep that took it between the two is noticed and another
// name is tried.
std::expected<std::pair<UniqueFd, std::string>, int> create_marked(int folder, mode_t mode) {
  for (int attempt = 0; attempt < name_attempts; ++attempt) {
    auto name = marked_name();
    if (!name) return std::unexpected(name.error());
    // O_EXCL with O_NOFOLLOW: a name that exists, link or not, is never opened.
    UniqueFd fd(::openat(folder, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno);
    }
    if (::flock(fd.get(), LOCK_EX) != 0) return std::unexpected(errno);
    if (names_same_file(folder, *name, fd.get())) return std::pair{std::move(fd), std::move(*name)};
  }
  return std::unexpected(EEXIST);
}

// Gives the nameless file a marked name in its folder.
std::expected<std::string, int> link_marked(int folder, int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < name_attempts; ++attempt) {
    auto name = marked_name();
    if (!name) return std::unexpected(name.error());
    if (::linkat(AT_FDCWD, self.c_str(), folder, name->c_str(), AT_SYMLINK_FOLLOW) == 0) return *name;
    if (errno == EEXIST) continue;
    // Without /proc the descriptor itself is linked, which needs a privilege.
    if (errno == ENOENT && ::linkat(fd, "", folder, name->c_str(), AT_EMPTY_PATH) == 0) return *name;
    return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

bool first_use_of(const fs::path& folder) {
  static std::mutex mutex;
  static std::set<std::string> swept;
  std::error_code error;
  const fs::path absolute = fs::absolute(folder, error);
  std::lock_guard lock(mutex);
  return swept.insert((error ? folder : absolute).lexically_normal().string()).second;
}

}  // namespace

std::expected<PartialFile, std::string> PartialFile::create(const fs::path& dest, mode_t mode, Naming naming) {
  PartialFile file;
  file.dest_ = dest;
  const fs::path folder = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  file.folder_ = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (file.folder_.get() < 0) return std::unexpected(os_error_text(errno));
  if (naming == Naming::nameless_where_possible) {
    file.fd_ = UniqueFd(::openat(file.folder_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  } else {
    errno = EOPNOTSUPP;
  }
  if (file.fd_.get() >= 0) {
    // Held from now on, so that a sweep never takes the file once it has a name.
    if (::flock(file.fd_.get(), LOCK_EX) != 0) return std::unexpected(os_error_text(errno));
    return file;
  }
  // The file systems without nameless files say so with one of these.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(os_error_text(errno));
  // Only here can an earlier run have left a file behind; looked for once per folder and process.
  if (first_use_of(folder)) sweep_partial_files(folder);
  auto marked = create_marked(file.folder_.get(), mode);
  if (!marked) return std::unexpected(os_error_text(marked.error()));
  file.fd_ = std::move(marked->first);
  file.marked_ = folder / marked->second;
  return file;
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : dest_(std::move(other.dest_)),
      marked_(std::exchange(other.marked_, {})),
      fd_(std::move(other.fd_)),
      folder_(std::move(other.folder_)) {}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    discard();
    dest_ = std::move(other.dest_);
    marked_ = std::exchange(other.marked_, {});
    fd_ = std::move(other.fd_);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

PartialFile::~PartialFile() { discard(); }

void PartialFile::discard() {
  if (!marked_.empty() && folder_.get() >= 0) ::unlinkat(folder_.get(), marked_.filename().c_str(), 0);
  marked_.clear();
  if (fd_.get() >= 0) fd_.close();
}

std::expected<void, int> PartialFile::publish() {
  if (fd_.get() < 0) return std::unexpected(EBADF);
  if (::fsync(fd_.get()) != 0) return std::unexpected(errno);
  const fs::path folder = dest_.has_parent_path() ? dest_.parent_path() : fs::path(".");
  if (marked_.empty()) {
    auto linked = link_marked(folder_.get(), fd_.get());
    if (!linked) return std::unexpected(linked.error());
    marked_ = folder / *linked;
  }
  // Renamed while the lock is held, so no sweep can take the name first.
  if (::renameat(folder_.get(), marked_.filename().c_str(), AT_FDCWD, dest_.c_str()) != 0)
    return std::unexpected(errno);
  marked_.clear();
  // A deferred write error may surface only on close; the data was flushed, so it is kept.
  const int closed = fd_.close();
  const int close_error = errno;
  ::fsync(folder_.get());
  if (closed != 0 && close_error != EINTR) return std::unexpected(close_error);
  return {};
}

void sweep_partial_files(const fs::path& folder) {
  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return;
  DIR* listing = ::fdopendir(::dup(directory.get()));
  if (listing == nullptr) return;
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(listing)) {
    if (is_marked_name(entry->d_name)) candidates.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const auto& name : candidates) {
    // Looked at before it is opened: a device node or a pipe planted at a marked name is never opened.
    auto opened = open_regular_at(directory.get(), name);
    if (!opened) continue;
    const UniqueFd fd = std::move(*opened);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    // A writer still at work holds its lock.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (names_same_file(directory.get(), name, fd.get())) ::unlinkat(directory.get(), name.c_str(), 0);
  }
}

}  // namespace vlm::util
