#include "util/dir_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "util/atomic_file.hpp"
#include "util/os_error.hpp"

namespace vlm::util {

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Folders of a tree being emptied that stay open at once: a tree nested deeper than the process
// may hold descriptors is still removed whole. Folders further up are opened again by name from
// the nearest one still open, one level at a time and never through a link.
constexpr std::size_t held_levels = 64;

struct Level {
  UniqueFd fd;  // closed while the level is more than `held_levels` above the deepest
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<std::string> names;
  std::size_t next = 0;
};

// Opens again the closed folders down to the deepest level; 0 or the errno (ESTALE when a name no
// longer reaches the folder it named).
int reopen_levels(std::vector<Level>& levels) {
  std::size_t open = levels.size() - 1;
  while (levels[open].fd.get() < 0) --open;  // level 0 is never closed
  for (std::size_t at = open + 1; at < levels.size(); ++at) {
    UniqueFd fd(::openat(levels[at - 1].fd.get(), levels[at].name.c_str(), folder_flags));
    if (fd.get() < 0) return errno;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return errno;
    if (info.st_dev != levels[at].device || info.st_ino != levels[at].inode) return ESTALE;
    levels[at].fd = std::move(fd);
    if (at > held_levels) levels[at - held_levels].fd = UniqueFd(-1);
  }
  return 0;
}

// Empties the open folder `fd` (which stays open), depth first without recursion; 0 or the errno
// of the first failure. Goes on past a failure.
int empty_folder(int fd, const std::function<void()>& file_removed = {}) {
  std::vector<Level> levels;
  {
    auto names = names_in(fd);
    if (!names) return names.error();
    UniqueFd top(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (top.get() < 0) return errno;
    levels.push_back(Level{.fd = std::move(top), .names = std::move(*names)});
  }
  int first_error = 0;
  const auto note = [&](int code) {
    if (first_error == 0) first_error = code;
  };
  while (!levels.empty()) {
    if (levels.back().fd.get() < 0) {
      if (const int code = reopen_levels(levels); code != 0) {
        note(code);
        return first_error;
      }
    }
    Level& level = levels.back();
    if (level.next < level.names.size()) {
      const std::string& name = level.names[level.next++];
      if (::unlinkat(level.fd.get(), name.c_str(), 0) == 0) {
        if (file_removed) file_removed();
        continue;
      }
      if (errno != EISDIR && errno != EPERM) {
        note(errno);
        continue;
      }
      UniqueFd folder(::openat(level.fd.get(), name.c_str(), folder_flags));
      if (folder.get() < 0) {
        note(errno);
        continue;
      }
      struct stat info {};
      auto names = names_in(folder.get());
      if (!names || ::fstat(folder.get(), &info) != 0) {
        note(names ? errno : names.error());
        continue;
      }
      levels.push_back(Level{std::move(folder), name, info.st_dev, info.st_ino, std::move(*names)});
      if (levels.size() > held_levels + 1) levels[levels.size() - 1 - held_levels].fd = UniqueFd(-1);
      continue;
    }
    if (levels.size() == 1) break;
    const std::string name = std::move(level.name);
    levels.pop_back();
    if (levels.back().fd.get() < 0) {
      if (const int code = reopen_levels(levels); code != 0) {
        note(code);
        return first_error;
      }
    }
    if (::unlinkat(levels.back().fd.get(), name.c_str(), AT_REMOVEDIR) != 0) note(errno);
  }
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

std::expected<std::vector<std::string>, int> names_in(int fd) {
  const int listed = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (listed < 0) return std::unexpected(errno);
  DIR* listing = ::fdopendir(listed);
  if (listing == nullptr) {
    const int code = errno;
    ::close(listed);
    return std::unexpected(code);
  }
  // The listing starts at the beginning whatever an earlier one left of the shared position.
  ::rewinddir(listing);
  std::vector<std::string> names;
  int code = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      code = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  if (code != 0) return std::unexpected(code);
  return names;
}

std::expected<UniqueFd, int> open_folder_at(int parent, const std::string& name) {
  UniqueFd fd(::openat(parent, name.c_str(), folder_flags));
  if (fd.get() < 0) return std::unexpected(errno);
  return fd;
}

std::expected<UniqueFd, int> ensure_folder_at(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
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
    if (::mkdirat(parent, name.c_str(), 0700) != 0) {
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
  int emptied = 0;
  {
    const UniqueFd fd(::openat(parent, name.c_str(), folder_flags));
    if (fd.get() < 0) return errno;
    emptied = empty_folder(fd.get());
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return emptied != 0 ? emptied : errno;
  return emptied;
}

int empty_held_folder(int fd, const std::function<void()>& file_removed) { return empty_folder(fd, file_removed); }

int sync_folder_tree(int fd) {
  // One flush of the whole volume rather than an fsync per file: each of those waits for a journal
  // commit of its own (3,000 small files: 8.8 s one by one, 0.7 s by syncfs on ext4).
  if (::syncfs(fd) != 0) return errno;
  return ::fsync(fd) == 0 ? 0 : errno;
}

int sync_folder(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

std::error_code create_private_folders(const std::filesystem::path& path) {
  std::filesystem::path reached;
  for (const auto& part : path) {
    reached /= part;
    if (part.empty() || part == reached.root_path() || part == "." || part == "..") continue;
    if (::mkdir(reached.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(info.st_mode)) return {EEXIST, std::generic_category()};
  return {};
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
