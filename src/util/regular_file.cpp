#include "util/regular_file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "util/os_error.hpp"

namespace vlm::util {

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A name swapped between the look and the open is looked at again this often before it is refused.
constexpr int look_attempts = 4;

std::unexpected<OpenFailure> refused(OpenRefusal kind) {
  int code = 0;
  switch (kind) {
    case OpenRefusal::missing:
      code = ENOENT;
      break;
    case OpenRefusal::link:
      code = ELOOP;
      break;
    case OpenRefusal::folder:
      code = EISDIR;
      break;
    case OpenRefusal::special:
      code = EINVAL;
      break;
    case OpenRefusal::outside:
      code = EXDEV;
      break;
    case OpenRefusal::swapped:
      code = ESTALE;
      break;
    case OpenRefusal::system:
      break;
  }
  return std::unexpected(OpenFailure{kind, code});
}

std::unexpected<OpenFailure> failed(int code) {
  if (code == ENOENT) return refused(OpenRefusal::missing);
  if (code == ELOOP) return refused(OpenRefusal::link);
  return std::unexpected(OpenFailure{OpenRefusal::system, code});
}

// What is wrong with a file that is not a regular one, by its status.
std::optional<OpenRefusal> refusal_of(const struct stat& info) {
  if (S_ISREG(info.st_mode)) return std::nullopt;
  if (S_ISLNK(info.st_mode)) return OpenRefusal::link;
  if (S_ISDIR(info.st_mode)) return OpenRefusal::folder;
  return OpenRefusal::special;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The parts of a relative path, "." and empty parts left out; none for "..", an absolute path or
// a part with a NUL.
std::optional<std::vector<std::string>> parts_of(std::string_view relative) {
  if (relative.starts_with('/') || relative.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (begin <= relative.size()) {
    std::size_t end = relative.find('/', begin);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view part = relative.substr(begin, end - begin);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    begin = end + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) path += '/';
    path += parts[i];
  }
  return path;
}

// openat2 beneath `dir`, no link followed, magic ones (/proc) included.
int openat2_beneath(int dir, const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    // EAGAIN: a rename elsewhere on the file system raced the walk; the kernel asks for a retry.
    if (fd < 0 && (errno == EAGAIN || errno == EINTR) && attempt < look_attempts) continue;
    return static_cast<int>(fd);
  }
}

std::expected<UniqueFd, OpenFailure> open_folder_parts(int dir, const std::vector<std::string>& parts,
                                                       std::size_t count) {
  if (count == 0) {
    UniqueFd same(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (same.get() < 0) return failed(errno);
    return same;
  }
  const std::string path = joined(parts, count);
  UniqueFd opened(openat2_beneath(dir, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (opened.get() >= 0) return opened;
  // ENOSYS: a kernel before 5.6; EPERM: a container's system-call filter that predates openat2.
  if (errno != ENOSYS && errno != EPERM) {
    if (errno == ENOTDIR) return refused(OpenRefusal::missing);  // a file where a folder should be
    if (errno == EXDEV) return refused(OpenRefusal::outside);
    return failed(errno);
  }
  // No openat2: one folder at a time, each opened relative to the one before, never through a link.
  int at = dir;
  UniqueFd held(-1);
  for (std::size_t i = 0; i < count; ++i) {
    UniqueFd next(::openat(at, parts[i].c_str(), folder_flags));
    if (next.get() < 0) {
      if (errno == ENOTDIR) {
        // A link to a folder answers ENOTDIR under O_NOFOLLOW|O_DIRECTORY on some kernels.
        struct stat info {};
        if (::fstatat(at, parts[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
          return refused(OpenRefusal::link);
        }
        return refused(OpenRefusal::missing);
      }
      return failed(errno);
    }
    held = std::move(next);
    at = held.get();
  }
  return held;
}

}  // namespace

std::expected<UniqueFd, OpenFailure> open_regular_at(int dir, const std::string& name, const RegularOpen& how) {
  if (name.empty() || name.find('/') != std::string::npos) return refused(OpenRefusal::outside);
  const int access = how.write ? O_RDWR : O_RDONLY;
  const int look_flags = how.follow_final ? 0 : AT_SYMLINK_NOFOLLOW;
  const int no_follow = how.follow_final ? 0 : O_NOFOLLOW;
  for (int attempt = 0; attempt < look_attempts; ++attempt) {
    struct stat seen {};
    if (::fstatat(dir, name.c_str(), &seen, look_flags) != 0) {
      const int code = errno;
      if (code != ENOENT || !how.create) return failed(code);
      // Exclusive: whatever appears at the name meanwhile is never opened by this call.
      UniqueFd made(
          ::openat(dir, name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, how.mode));
      if (made.get() >= 0) return made;
      if (errno == EEXIST) continue;
      return failed(errno);
    }
    if (const auto refusal = refusal_of(seen)) return refused(*refusal);
    // O_PATH reaches the inode without opening it: a device or pipe swapped in after the look is
    // seen by fstat below, and its driver is never called.
    UniqueFd reached(::openat(dir, name.c_str(), O_PATH | no_follow | O_CLOEXEC));
    if (reached.get() < 0) {
      if (errno == ENOENT) continue;  // gone since the look
      return failed(errno);
    }
    struct stat held {};
    if (::fstat(reached.get(), &held) != 0) return failed(errno);
    if (!same_file(seen, held)) continue;
    if (const auto refusal = refusal_of(held)) return refused(*refusal);
    // The inode itself is opened again through its descriptor, for reading (or writing).
    std::array<char, 32> self{};
    fmt::format_to_n(self.data(), self.size() - 1, "/proc/self/fd/{}", reached.get());
    UniqueFd opened(::open(self.data(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (opened.get() < 0 && errno == ENOENT) {
      // No /proc: the name once more, no link followed and never held by a pipe.
      opened = UniqueFd(::openat(dir, name.c_str(), access | no_follow | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }
    if (opened.get() < 0) return failed(errno);
    struct stat now {};
    if (::fstat(opened.get(), &now) != 0) return failed(errno);
    if (!same_file(held, now)) return refused(OpenRefusal::swapped);
    if (const auto refusal = refusal_of(now)) return refused(*refusal);
    // Reads of a regular file never block anyway; cleared so the descriptor reads as usual.
    ::fcntl(opened.get(), F_SETFL, ::fcntl(opened.get(), F_GETFL) & ~O_NONBLOCK);
    return opened;
  }
  return refused(OpenRefusal::swapped);
}

std::expected<UniqueFd, OpenFailure> open_folder_beneath(int dir, std::string_view relative) {
  const auto parts = parts_of(relative);
  if (!parts) return refused(OpenRefusal::outside);
  return open_folder_parts(dir, *parts, parts->size());
}

std::expected<UniqueFd, OpenFailure> open_regular_beneath(int dir, std::string_view relative, const RegularOpen& how) {
  const auto parts = parts_of(relative);
  if (!parts) return refused(OpenRefusal::outside);
  if (parts->empty()) return refused(OpenRefusal::folder);  // the folder itself
  auto folder = open_folder_parts(dir, *parts, parts->size() - 1);
  if (!folder) return std::unexpected(folder.error());
  RegularOpen beneath = how;
  beneath.follow_final = false;
  return open_regular_at(folder->get(), parts->back(), beneath);
}

std::expected<UniqueFd, OpenFailure> open_regular_path(const std::filesystem::path& path, const RegularOpen& how) {
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return refused(OpenRefusal::folder);
  if (!path.has_parent_path()) return open_regular_at(AT_FDCWD, name.string(), how);
  UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return failed(errno);
  return open_regular_at(folder.get(), name.string(), how);
}

std::string open_failure_text(const OpenFailure& failure, const std::filesystem::path& shown) {
  std::string_view why;
  switch (failure.kind) {
    case OpenRefusal::link:
      why = "it is a link, which is not followed";
      break;
    case OpenRefusal::folder:
    case OpenRefusal::special:
      why = "it is not a regular file";
      break;
    case OpenRefusal::outside:
      why = "it lies outside its folder";
      break;
    case OpenRefusal::swapped:
      why = "it was replaced while it was opened";
      break;
    case OpenRefusal::missing:
    case OpenRefusal::system:
      return os_error_text(failure.code);
  }
  return fmt::format("Refusing {}: {}", shown.string(), why);
}

}  // namespace vlm::util
