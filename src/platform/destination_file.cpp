#include "platform/destination_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/core.h>

#include "platform/folders.hpp"

namespace vlm::platform {

namespace fs = std::filesystem;

namespace {

// Why what lies at `path` may not be written, or none.
std::optional<std::string> refusal(const fs::path& path, const struct stat& info) {
  const std::string shown = path.string();
  if (S_ISLNK(info.st_mode)) return fmt::format("{} is a link, which is not followed", shown);
  // A folder gets the system's own text from the open.
  if (S_ISDIR(info.st_mode)) return std::nullopt;
  if (S_ISFIFO(info.st_mode)) return fmt::format("{} is a pipe, not a regular file", shown);
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return fmt::format("{} is a device, not a regular file", shown);
  if (!S_ISREG(info.st_mode)) return fmt::format("{} is not a regular file", shown);
  // Another user's file would take the contents and keep them readable to its owner.
  if (info.st_uid != ::geteuid()) return fmt::format("{} belongs to another user", shown);
  // A second name means the same bytes are another file too, perhaps one the user never chose.
  if (info.st_nlink != 1) return fmt::format("{} has other names (hard links), so it is not written", shown);
  return std::nullopt;
}

}  // namespace

std::expected<util::UniqueFd, std::string> open_destination_file(const fs::path& path, mode_t mode) {
  // Refused before opening, so that a device is never opened at all.
  struct stat before {};
  if (::lstat(path.c_str(), &before) == 0) {
    if (auto refused = refusal(path, before)) return std::unexpected(std::move(*refused));
  }
  // O_NONBLOCK: a pipe swapped in since does not wait for a reader. No O_TRUNC: nothing is
  // emptied before the checks below.
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (fd.get() < 0) {
    const int code = errno;
    if (code == ELOOP) return std::unexpected(fmt::format("{} is a link, which is not followed", path.string()));
    // A pipe without a reader, or a socket.
    if (code == ENXIO) return std::unexpected(fmt::format("{} is not a regular file", path.string()));
    return std::unexpected(os_error_text(code));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(os_error_text(errno));
  if (auto refused = refusal(path, opened)) return std::unexpected(std::move(*refused));
  if (!S_ISREG(opened.st_mode)) return std::unexpected(os_error_text(EISDIR));
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(os_error_text(errno));
  return fd;
}

std::expected<std::optional<mode_t>, std::string> replaceable_destination(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(os_error_text(errno));
  }
  if (auto refused = refusal(path, info)) return std::unexpected(std::move(*refused));
  if (S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(EISDIR));
  return std::optional<mode_t>(info.st_mode & 0777);
}

}  // namespace vlm::platform
