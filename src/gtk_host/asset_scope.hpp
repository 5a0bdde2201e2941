#pragma once
// The folders whose files the page may load through asset URLs. Empty at start; the back end adds
// folders at run time. Each folder is kept as given and in canonical form, and covers everything
// below it.

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "util/unique_fd.hpp"

namespace vlm::gtk_host {

class AssetScope {
 public:
  // Any thread. A folder that does not exist yet is kept as given.
  void allow_folder(const std::filesystem::path& folder);

  // The canonical path of a regular file inside the scope, or nothing. The file's canonical form
  // (symbolic links resolved) must lie inside an allowed folder, so neither ".." nor a link can
  // lead out of it.
  std::optional<std::filesystem::path> resolve(const std::filesystem::path& requested) const;

  struct OpenedFile {
    std::filesystem::path path;  // canonical
    util::UniqueFd fd;
  };
  // The file resolve gives, opened once beneath the allowed folder it lies in, without following a
  // link and only as a regular file (util/regular_file.hpp): a backup folder another user can write
  // may have a file or a folder on its way swapped for a link after the check. Nothing otherwise.
  std::optional<OpenedFile> open(const std::filesystem::path& requested) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;
};

// True when `path` is `folder` or lies below it, comparing whole path components.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace vlm::gtk_host
