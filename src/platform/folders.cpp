#include "platform/folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/core.h>

namespace vlm::platform {

namespace fs = std::filesystem;

std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

std::string os_error_text(const std::error_code& code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return os_error_text(code.value());
  }
  return code.message();
}

fs::path temp_dir() {
  const char* value = std::getenv("TMPDIR");
  if (value != nullptr && value[0] != '\0') return fs::path(value);
  return fs::path("/tmp");
}

std::expected<fs::path, std::string> private_temp_dir() {
  const fs::path dir = temp_dir() / fmt::format("velmarinth-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("Couldn't create {}: {}", dir.string(), os_error_text(errno)));
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    return std::unexpected(fmt::format("Couldn't read {}: {}", dir.string(), os_error_text(errno)));
  }
  // Another user could have made it first to read what we decrypt: accept only our own folder.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
    return std::unexpected(
        fmt::format("Refusing the temporary folder {}: it is not a private folder of this user", dir.string()));
  }
  if ((info.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(fmt::format("Couldn't make {} private: {}", dir.string(), os_error_text(errno)));
  }
  return dir;
}

std::optional<fs::path> home_dir() {
  const char* value = std::getenv("HOME");
  if (value != nullptr && value[0] != '\0') return fs::path(value);
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return fs::path(entry->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> config_home() {
  const char* value = std::getenv("XDG_CONFIG_HOME");
  if (value != nullptr && value[0] == '/') return fs::path(value);
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

std::optional<fs::path> app_config_dir() {
  if (auto base = config_home()) return *base / app_identifier;
  return std::nullopt;
}

std::optional<fs::path> documents_dir() {
  const auto home = home_dir();
  const auto config = config_home();
  if (!home || !config) return std::nullopt;
  std::ifstream file(*config / "user-dirs.dirs");
  std::string line;
  while (std::getline(file, line)) {
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.starts_with("$HOME")) value = home->string() + value.substr(5);
    // A documents folder equal to home means "not set" in the XDG convention.
    if (value.empty() || fs::path(value) == *home || value.front() != '/') return std::nullopt;
    return fs::path(value);
  }
  return std::nullopt;
}

std::optional<fs::path> executable_dir() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::optional<std::uint64_t> volume_free_bytes(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::expected<FileStamp, std::string> file_stamp(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(os_error_text(errno));
  FileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  stamp.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  return stamp;
}

}  // namespace vlm::platform
