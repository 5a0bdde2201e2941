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

// ensure_folder_at with the sentence for a folder of a storage location the work writes in: a link
// there (another user may plant one on a shared drive) is refused, as it would carry the writes
// elsewhere. `shown` names the folder in the text; other errors are the system's text.
std::expected<UniqueFd, std::string> ensure_storage_folder_at(int parent, const std::string& name,
                                                              const std::filesystem::path& shown);

// Creates a new folder `<prefix><unguessable suffix>` inside `parent`, exclusively: a name that
// already exists, link or not, is never used.
std::expected<CreatedFolder, int> create_unique_folder_at(int parent, std::string_view prefix);

// Removes `name` inside `parent` with everything below it; links are removed, never followed.
// Failures are ignored.
void remove_tree_at(int parent, const std::string& name);

// A path that reaches the open folder itself whatever its name becomes, for calls that take paths.
std::filesystem::path folder_fd_path(int fd);

// `text` with every mention of the held path `held` replaced by `shown`, the path the user knows.
std::string with_folder_named(std::string text, const std::filesystem::path& held, const std::filesystem::path& shown);

}  // namespace vlm::util
