#pragma once
// Well-known folders of the user and the system, in their Linux meaning.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace vlm::platform {

inline constexpr const char* app_identifier = "com.velmarinth.app";

// $TMPDIR, else /tmp.
std::filesystem::path temp_dir();

// The per-user folder for decrypted data and indexes: <temp>/velmarinth-<uid>, mode 0700.
// Created when missing; refused when it is a symlink, not a folder or not owned by this user.
std::expected<std::filesystem::path, std::string> private_temp_dir();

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
};
std::expected<FileStamp, std::string> file_stamp(const std::filesystem::path& path);

// The operating system's text for an errno value, as "<message> (os error N)".
std::string os_error_text(int code);
std::string os_error_text(const std::error_code& code);

}  // namespace vlm::platform
