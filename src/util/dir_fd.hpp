#pragma once
// Folders held by descriptor, for work inside folders other users may write to (a shared storage
// drive): every step is taken relative to an open folder and never through a link, so a name
// swapped for a link between two steps cannot redirect a write.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace vlm::util {

// Opens the folder `name` inside `parent` (AT_FDCWD for a path) without following a final link.
// The error is errno: ELOOP or ENOTDIR when the name is a link or no folder.
std::expected<UniqueFd, int> open_folder_at(int parent, const std::string& name);

// Opens `name` inside `parent`, creating it (mode 0755 under the umask) when missing.
std::expected<UniqueFd, int> ensure_folder_at(int parent, const std::string& name);

struct CreatedFolder {
  std::string name;
  UniqueFd fd;
};

// Creates a new folder `<prefix><unguessable suffix>` inside `parent`, exclusively: a name that
// already exists, link or not, is never used.
std::expected<CreatedFolder, int> create_unique_folder_at(int parent, std::string_view prefix);

// Removes `name` inside `parent` with everything below it; links are removed, never followed.
// Failures are ignored.
void remove_tree_at(int parent, const std::string& name);

// A path that reaches the open folder itself whatever its name becomes, for calls that take paths.
std::filesystem::path folder_fd_path(int fd);

}  // namespace vlm::util
