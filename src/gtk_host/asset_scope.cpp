/*
 * Keeps the list of folders the page may read from and checks requested files against it. Paths
 * are compared in canonical form, then open reaches the file again from a descriptor of the
 * matching folder. The mutex guards the list alone and is not held during file system calls.
 */
#include "gtk_host/asset_scope.hpp"

#include <fcntl.h>

#include <algorithm>
#include <system_error>

#include "util/regular_file.hpp"

namespace fs = std::filesystem;

namespace vlm::gtk_host {

namespace {

fs::path without_trailing_separator(fs::path path) {
  path = path.lexically_normal();
  // "/a/b/" becomes "/a/b", while the root "/" stays as it is.
  if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
  return path;
}

}  // namespace

// Whole components count: "/a/bc" is not within "/a/b". Parts are compared literally, so callers
// pass normalized paths.
bool path_is_within(const fs::path& path, const fs::path& folder) {
  auto folder_part = folder.begin();
  auto path_part = path.begin();
  for (; folder_part != folder.end(); ++folder_part, ++path_part) {
    if (folder_part->empty()) continue;  // the empty last part of "dir/"
    if (path_part == path.end() || *path_part != *folder_part) return false;
  }
  return true;
}

void AssetScope::allow_folder(const fs::path& folder) {
  if (folder.empty() || !folder.is_absolute()) return;
  std::vector<fs::path> forms{without_trailing_separator(folder)};
  std::error_code error;
  // Requests are compared in canonical form, so a folder reached through a link would match
  // nothing without its resolved form.
  const fs::path canonical = fs::canonical(folder, error);
  if (!error) forms.push_back(without_trailing_separator(canonical));
  std::lock_guard lock(mutex_);
  for (auto& form : forms) {
    if (std::find(folders_.begin(), folders_.end(), form) == folders_.end()) folders_.push_back(std::move(form));
  }
}

std::optional<fs::path> AssetScope::resolve(const fs::path& requested) const {
  if (requested.empty() || !requested.is_absolute()) return std::nullopt;
  std::error_code error;
  const fs::path canonical = fs::canonical(requested, error);
  if (error || !fs::is_regular_file(canonical, error) || error) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& folder : folders_) {
    if (path_is_within(canonical, folder)) return canonical;
  }
  return std::nullopt;
}

std::optional<AssetScope::OpenedFile> AssetScope::open(const fs::path& requested) const {
  // resolve takes the mutex itself, and std::mutex is not recursive, so it must be called before
  // the lock below.
  auto canonical = resolve(requested);
  if (!canonical) return std::nullopt;
  std::optional<fs::path> within;
  {
    std::lock_guard lock(mutex_);
    for (const auto& folder : folders_) {
      if (path_is_within(*canonical, folder)) {
        within = folder;
        break;
      }
    }
  }
  if (!within) return std::nullopt;
  const util::UniqueFd folder(::open(within->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return std::nullopt;
  // The path is made relative to the opened folder: "/a/b/c/d.jpg" within "/a/b" becomes
  // "c/d.jpg".
  auto fd = util::open_regular_beneath(folder.get(), canonical->lexically_relative(*within).string());
  if (!fd) return std::nullopt;
  return OpenedFile{std::move(*canonical), std::move(*fd)};
}

}  // namespace vlm::gtk_host
