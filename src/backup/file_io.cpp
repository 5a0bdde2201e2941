/*
 * Writes a byte span to a file through raw system calls and tests whether a path can be queried,
 * with write errors returned as the system's own text.
 */
#include "backup/file_io.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/folders.hpp"

namespace vlm::backup {

namespace {}  // namespace

std::expected<void, std::string> write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(platform::os_error_text(errno));
  std::size_t written = 0;
  // A write may accept only part of the data, so the rest is offered again from where it stopped.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::os_error_text(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  // Closing can report a write error that was delayed until then, so success is returned only
  // after it.
  if (fd.close() != 0) return std::unexpected(platform::os_error_text(errno));
  return {};
}

bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace vlm::backup
