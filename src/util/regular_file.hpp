#pragma once
// The one way a file on a storage location or in a backup is opened: beneath a held folder, never
// through a link, and only once it is seen to be a regular file. Another user who can write the
// folder may swap a name for a link, a device node or a pipe at any moment; what is opened is then
// checked to be the very file that was looked at, and read from that descriptor alone.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace vlm::util {

enum class OpenRefusal {
  missing,  // nothing at the name, or a file where a folder should be
  link,     // a link at the name or on the way to it
  folder,   // a folder where a file should be
  special,  // a device node, a pipe, a socket
  outside,  // the relative path leaves the folder ("..", or absolute)
  swapped,  // the name reached another object at the open than at the look
  system,   // any other failure; `code` holds its errno
};

struct OpenFailure {
  OpenRefusal kind = OpenRefusal::system;
  int code = 0;  // errno: ENOENT, ELOOP, EISDIR, EINVAL, EXDEV, ESTALE for the refusals above
};

struct RegularOpen {
  bool write = false;   // read and write (a lock file), else read only
  bool create = false;  // a missing file is created exclusively with `mode`, never through a link
  mode_t mode = 0600;
  // The final name may be a link the user chose (a path given on the command line): it is followed,
  // and what it reaches is looked at and checked as any file. Never for names beneath a folder.
  bool follow_final = false;
};

// Opens the regular file `name` (one name, no "/") in the folder `dir` (AT_FDCWD for the current
// folder). The name is looked at first (fstatat, no link followed) and only a regular file is
// opened; a device, a pipe or a socket is never opened, not even when swapped in after the look.
// The descriptor, blocking and close-on-exec, is checked to be that same file (device and inode).
std::expected<UniqueFd, OpenFailure> open_regular_at(int dir, const std::string& name, const RegularOpen& how = {});

// Opens the folder `relative` ("a/b", or "" for `dir` itself) beneath `dir` without following any
// link on the way (openat2 with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS; component by component with
// O_NOFOLLOW on a kernel, or under a system-call filter, without it).
std::expected<UniqueFd, OpenFailure> open_folder_beneath(int dir, std::string_view relative);

// Opens the regular file `relative` ("a/b/c") beneath `dir`: its folders as open_folder_beneath,
// the file itself as open_regular_at. `how.follow_final` is ignored: nothing beneath is followed.
std::expected<UniqueFd, OpenFailure> open_regular_beneath(int dir, std::string_view relative,
                                                          const RegularOpen& how = {});

// Opens the regular file at `path`: its folder by path as given (links followed, the user chose
// it), the file itself as open_regular_at.
std::expected<UniqueFd, OpenFailure> open_regular_path(const std::filesystem::path& path, const RegularOpen& how = {});

// "Refusing <path>: it is a link, which is not followed" and the like; the system's text for a
// missing file or another failure.
std::string open_failure_text(const OpenFailure& failure, const std::filesystem::path& shown);

}  // namespace vlm::util
