#pragma once
// Folders held by descriptor, for work inside folders other users may write to (a shared storage
// drive): every step is taken relative to an open folder and never through a link, so a name
// swapped for a link between two steps cannot redirect a write.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/unique_fd.hpp"

namespace vlm::util {

// The names in the held folder `fd` but "." and "..", read through a listing of its own from the
// beginning (the listing position is shared with every copy of the descriptor); errno on failure.
std::expected<std::vector<std::string>, int> names_in(int fd);

// Opens the folder `name` inside `parent` (AT_FDCWD for a path) without following a final link.
// The error is errno: ELOOP or ENOTDIR when the name is a link or no folder.
std::expected<UniqueFd, int> open_folder_at(int parent, const std::string& name);

// Opens `name` inside `parent`, creating it when missing: mode 0700 (under the umask), for the
// folders of a storage location are the user's alone; an existing folder keeps its mode.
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

// Creates a new folder `<prefix><unguessable suffix>` (mode 0700) inside `parent`, exclusively: a
// name that already exists, link or not, is never used.
std::expected<CreatedFolder, int> create_unique_folder_at(int parent, std::string_view prefix);

// Removes `name` inside `parent` with everything below it; links are removed, never followed.
// Goes on past a failure; the result is 0 or the errno of the first one.
int remove_tree_at(int parent, const std::string& name);

// Removes everything inside the held folder `fd` (which stays open), links never followed; 0 or
// the errno of the first failure. `file_removed` runs after each entry that is no folder goes.
int empty_held_folder(int fd, const std::function<void()>& file_removed = {});

// Flushes to the disk every file and folder below the held folder `fd` and the folder itself,
// before a rename publishes it: the whole volume is flushed (syncfs), which also reports the
// write-back errors of its files. 0 or errno.
int sync_folder_tree(int fd);

// fsync of one held folder, so a rename or a removal in it is on the disk; 0 or errno.
int sync_folder(int fd);

// Creates `path` and its missing parents as create_directories does, each new one mode 0700; a
// folder that already exists keeps its mode. Error: when a part cannot be made or `path` is no folder.
std::error_code create_private_folders(const std::filesystem::path& path);

// "Refusing <path>: it is a link, which is not followed".
std::string link_refusal_text(const std::filesystem::path& path);

enum class HeldRenameFailure {
  exists,   // something is at the new name already; it is never replaced
  swapped,  // the old or the new name does not reach the held folder (another user moved it)
  system,   // any other failure; `code` holds its errno
};
struct HeldRenameError {
  HeldRenameFailure kind = HeldRenameFailure::system;
  int code = 0;
};

// Renames `from` in `from_dir` to `to` in `to_dir` only while `from` names the folder held open as
// `held` (same device and inode), and checks afterwards that `to` reaches it too: another user who
// can write either folder could move the folder away and put a link at its name, which a plain
// rename would move into place. After a swap, what was moved to `to` is moved back (a link or a file
// is removed instead), so nothing stays at `to` but the held folder. `between` runs after the first
// check, before the rename: tests move the folder there.
std::expected<void, HeldRenameError> rename_held_folder(int held, int from_dir, const std::string& from, int to_dir,
                                                        const std::string& to,
                                                        const std::function<void()>& between = {});

// A path that reaches the open folder itself whatever its name becomes, for calls that take paths.
std::filesystem::path folder_fd_path(int fd);

// `text` with every mention of the held path `held` replaced by `shown`, the path the user knows.
std::string with_folder_named(std::string text, const std::filesystem::path& held, const std::filesystem::path& shown);

}  // namespace vlm::util
