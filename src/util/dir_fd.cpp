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

// Empties the open folder `fd` (which it then closes).
void empty_folder(int fd) {
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const auto& name : names) remove_tree_at(::dirfd(listing), name);
  ::closedir(listing);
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

void remove_tree_at(int parent, const std::string& name) {
  if (::unlinkat(parent, name.c_str(), 0) == 0) return;
  if (errno != EISDIR && errno != EPERM) return;
  const int fd = ::openat(parent, name.c_str(), folder_flags);
  if (fd < 0) return;
  empty_folder(fd);
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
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
