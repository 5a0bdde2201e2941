#include "util/dir_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "util/atomic_file.hpp"
#include "util/os_error.hpp"

namespace vlm::util {

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Empties the open folder `fd` (which it then closes); 0 or the errno of the first failure.
int empty_folder(int fd) {
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int code = errno;
    ::close(fd);
    return code;
  }
  std::vector<std::string> names;
  int first_error = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) first_error = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const auto& name : names) {
    const int code = remove_tree_at(::dirfd(listing), name);
    if (first_error == 0) first_error = code;
  }
  ::closedir(listing);
  return first_error;
}

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when `name` in `dir` is, without following a link, the folder described by `held`.
bool names_held(int dir, const std::string& name, const struct stat& held) {
  struct stat info {};
  return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode) &&
         same_object(info, held);
}

}  // namespace

std::expected<UniqueFd, int> open_folder_at(int parent, const std::string& name) {
  UniqueFd fd(::openat(parent, name.c_str(), folder_flags));
  if (fd.get() < 0) return std::unexpected(errno);
  return fd;
}

std::expected<UniqueFd, int> ensure_folder_at(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(errno);
  return open_folder_at(parent, name);
}

std::expected<UniqueFd, std::string> ensure_storage_folder_at(int parent, const std::string& name,
                                                              const std::filesystem::path& shown) {
  auto folder = ensure_folder_at(parent, name);
  if (folder) return std::move(*folder);
  if (folder.error() == ELOOP || folder.error() == ENOTDIR) {
    return std::unexpected(fmt::format("Refusing {}: it is a link or not a folder.", shown.string()));
  }
  return std::unexpected(os_error_text(folder.error()));
}

std::expected<CreatedFolder, int> create_unique_folder_at(int parent, std::string_view prefix) {
  constexpr int attempts = 16;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto suffix = unguessable_suffix();
    if (!suffix) return std::unexpected(suffix.error());
    std::string name = std::string(prefix) + *suffix;
    if (::mkdirat(parent, name.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno);
    }
    auto fd = open_folder_at(parent, name);
    if (!fd) return std::unexpected(fd.error());
    return CreatedFolder{std::move(name), std::move(*fd)};
  }
  return std::unexpected(EEXIST);
}

int remove_tree_at(int parent, const std::string& name) {
  if (::unlinkat(parent, name.c_str(), 0) == 0) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  const int fd = ::openat(parent, name.c_str(), folder_flags);
  if (fd < 0) return errno;
  const int emptied = empty_folder(fd);
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return emptied != 0 ? emptied : errno;
  return emptied;
}

int empty_held_folder(int fd) {
  const int listed = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return errno;
  // The listing starts at the beginning whatever an earlier one left of the shared position.
  ::lseek(listed, 0, SEEK_SET);
  return empty_folder(listed);
}

std::string link_refusal_text(const std::filesystem::path& path) {
  return fmt::format("Refusing {}: it is a link, which is not followed", path.string());
}

std::expected<void, HeldRenameError> rename_held_folder(int held, int from_dir, const std::string& from, int to_dir,
                                                        const std::string& to, const std::function<void()>& between) {
  struct stat held_info {};
  if (::fstat(held, &held_info) != 0) return std::unexpected(HeldRenameError{HeldRenameFailure::system, errno});
  if (!names_held(from_dir, from, held_info)) return std::unexpected(HeldRenameError{HeldRenameFailure::swapped, 0});
  if (between) between();
  int moved = ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // No RENAME_NOREPLACE on this file system: a last look, then the plain rename.
    struct stat existing {};
    if (::fstatat(to_dir, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
      return std::unexpected(HeldRenameError{HeldRenameFailure::exists, EEXIST});
    }
    moved = ::renameat(from_dir, from.c_str(), to_dir, to.c_str());
  }
  if (moved != 0) {
    const int code = errno;
    return std::unexpected(HeldRenameError{
        code == EEXIST || code == ENOTEMPTY ? HeldRenameFailure::exists : HeldRenameFailure::system, code});
  }
  if (names_held(to_dir, to, held_info)) return {};
  // Something else was moved into place: a link or a file goes; a folder goes back to where it was.
  if (::unlinkat(to_dir, to.c_str(), 0) != 0) {
    ::renameat2(to_dir, to.c_str(), from_dir, from.c_str(), RENAME_NOREPLACE);
  }
  return std::unexpected(HeldRenameError{HeldRenameFailure::swapped, 0});
}

std::filesystem::path folder_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string with_folder_named(std::string text, const std::filesystem::path& held, const std::filesystem::path& shown) {
  const std::string from = held.string();
  const std::string to = shown.string();
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace vlm::util
