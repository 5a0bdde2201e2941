#pragma once
// Opening a file the user named for writing in place (a saved text), or checking the one an
// exported attachment is renamed over, in a folder other users may write to: whatever another user
// put at the name beforehand (a link, a pipe, a device, a file of theirs or a hard link to someone
// else's file) is refused before a byte is written, and opening never waits for a reader.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "util/unique_fd.hpp"

namespace vlm::platform {

// Opens `path` for writing, creating it with `mode` (under the umask) when nothing is there.
// What is there must be a regular file of this user with no other name; only then is it emptied,
// so the user's own file is rewritten in place, its inode and permissions kept. The error names
// the file ("<path> belongs to another user", "<path> is a pipe, not a regular file", "<path> is
// a link, which is not followed", …), or is the system's text (a missing folder, a folder at the
// name, no permission).
std::expected<util::UniqueFd, std::string> open_destination_file(const std::filesystem::path& path, mode_t mode);

// For a file that is written beside `path` and renamed over it: nothing when no entry is there, the
// permission bits of the user's own file that may be replaced, or the refusal as above (a folder
// gets the system's text).
std::expected<std::optional<mode_t>, std::string> replaceable_destination(const std::filesystem::path& path);

}  // namespace vlm::platform
