#pragma once
// Reading files below a folder that others may have written to (a backup or an archive on a shared
// or owner-less drive) without ever following a link there: every file below the folder is opened
// beneath its descriptor as util/regular_file.hpp opens it, and only regular files are read.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "util/unique_fd.hpp"

namespace vlm::platform {

enum class ContainedFailure {
  missing,      // nothing at the path
  link,         // a link at the path or on the way to it
  not_regular,  // a folder, a device, a pipe or the like
  outside,      // the path does not lie below the folder
  system,       // any other failure of the system; `code` holds its errno
};

struct ContainedError {
  ContainedFailure kind = ContainedFailure::system;
  int code = 0;  // errno; ELOOP for a link, EISDIR for a folder, EINVAL for a special file
  // "Refusing <path>: it is a link, which is not followed" and the like, or the system's text.
  std::string text;
};

// Opens `path` for reading when it lies below `root` (compared lexically) and is a regular file
// reached through real folders only. `root` itself may be reached through links: the user chose it.
std::expected<util::UniqueFd, ContainedError> open_contained_file(const std::filesystem::path& root,
                                                                  const std::filesystem::path& path);

// Calls `visit` with an open descriptor, the "/"-separated path relative to `root` and the status of
// every regular file below `root`, in listing order, a folder's files before those of its
// subfolders. A link or a special file below `root` is never followed nor read: the walk ends with
// its refusal text. The first error of `visit` or of reading a folder also ends the walk.
using ContainedVisit =
    std::function<std::expected<void, std::string>(int fd, const std::string& relative, const struct stat& info)>;
std::expected<void, std::string> for_each_contained_file(const std::filesystem::path& root,
                                                         const ContainedVisit& visit);

}  // namespace vlm::platform
