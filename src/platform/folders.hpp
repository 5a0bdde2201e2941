#pragma once
// Well-known folders of the user and the system, in their Linux meaning.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/os_error.hpp"

namespace vlm::platform {

inline constexpr const char* app_identifier = "com.velmarinth.app";

// $TMPDIR, else /tmp.
std::filesystem::path temp_dir();

// Why no private temporary folder could be had: the whole sentence, and the system's own text
// when a system call failed (empty when a folder was refused).
struct PrivateTempError {
  std::string message;
  std::string system_text;
};

// The per-user folder for decrypted data and indexes, mode 0700: <temp>/velmarinth-<uid>, created
// with any missing parents of <temp>. That name is refused when it is a symlink, not a folder or not
// owned by this user; since another user can take it for good in a shared /tmp, the work then goes
// on in <$XDG_RUNTIME_DIR>/velmarinth-<uid>, else in a folder of this process made by mkdtemp
// (<temp>/velmarinth-<uid>.<pid>.XXXXXX, kept for the life of the process).
std::expected<std::filesystem::path, PrivateTempError> find_private_temp_dir();
// The same, with the sentence as the error.
std::expected<std::filesystem::path, std::string> private_temp_dir();

// Every private temporary folder of this user that may hold leftovers of earlier runs: the fixed
// name and the runtime-folder one when they are ours, and the mkdtemp folders of this process.
// Creates nothing.
std::vector<std::filesystem::path> private_temp_dirs_in_use();

// Removes the mkdtemp folders (see above) of this user's processes that no longer run; every
// failure is ignored.
void purge_stale_private_temp_dirs();

// Removes, in every private temporary folder in use, the entries named <prefix><pid>-… whose
// process no longer runs (files and folders alike, the journals beside a database included); every
// failure is ignored.
void purge_leftovers_of_ended_processes(std::string_view prefix);

// Whether a process with this id is running (our own id included).
bool process_is_running(long pid);

// $HOME, else the password database's home folder.
std::optional<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME (when absolute), else ~/.config.
std::optional<std::filesystem::path> config_home();

// The application's own configuration folder: config_home() / com.velmarinth.app.
std::optional<std::filesystem::path> app_config_dir();

// XDG_DOCUMENTS_DIR from user-dirs.dirs, else none.
std::optional<std::filesystem::path> documents_dir();

// The folder holding the running executable.
std::optional<std::filesystem::path> executable_dir();

// Free bytes available to this user on the volume holding `path` (f_bavail × f_frsize).
std::optional<std::uint64_t> volume_free_bytes(const std::filesystem::path& path);

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // nanoseconds since 1970-01-01 UTC
  // Which file it is: a file written anew, or copied back with its old size and time, has another
  // inode or a later change time (which no program can set back).
  std::uint64_t inode = 0;
  std::int64_t changed_ns = 0;
  std::uint64_t device = 0;  // the file system it is on: an inode number is unique only there
};
std::expected<FileStamp, std::string> file_stamp(const std::filesystem::path& path);

// "<device>:<inode>:<change time in ns>": which file it is, beyond its size and time. What a
// derivative kept between starts (a search index, backup figures, decrypted files) checks of its
// source beside them, so a file restored in place with its old size and times is read anew.
std::optional<std::string> file_identity(const std::filesystem::path& path);

// The operating system's text for an errno value, as "<message> (os error N)"; a code of another
// category as its own message.
using util::os_error_text;
std::string os_error_text(const std::error_code& code);

}  // namespace vlm::platform
