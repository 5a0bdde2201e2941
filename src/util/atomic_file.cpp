#include "util/atomic_file.hpp"
#include "util/fd_io.hpp"
#include "util/os_error.hpp"
#include "util/regular_file.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/core.h>

namespace vlm::util {

namespace {}  // namespace

// An unguessable suffix: another user who can write the folder cannot plant links in advance.
std::expected<std::string, int> unguessable_suffix() { return random_hex(12); }

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view contents) {
  // A file being replaced keeps its mode (a user's chmod 600 stays); a new one is private.
  mode_t mode = 0600;
  struct stat existing {};
  if (::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) mode = existing.st_mode & 0777;

  std::filesystem::path temporary;
  int descriptor = -1;
  constexpr int attempts = 16;
  for (int attempt = 0; attempt < attempts && descriptor < 0; ++attempt) {
    const auto suffix = unguessable_suffix();
    if (!suffix) return std::unexpected(os_error_text(suffix.error()));
    temporary = target;
    temporary += ".partial-" + *suffix;
    // O_EXCL with O_NOFOLLOW: a name that exists, link or not, is never opened.
    descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
  if (descriptor < 0) return std::unexpected(os_error_text(EEXIST));
  UniqueFd fd(descriptor);
  const auto fail = [&](int code) -> std::expected<void, std::string> {
    if (fd.get() >= 0) ::close(fd.release());
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(os_error_text(code));
  };
  // fchmod, unlike the open's mode, is not narrowed by the umask.
  if (::fchmod(fd.get(), mode) != 0) return fail(errno);
  std::size_t written = 0;
  while (written < contents.size()) {
    const ssize_t n = ::write(fd.get(), contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);
  // Make the rename itself durable.
  const auto parent = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

std::expected<UniqueFd, std::string> open_regular_file(const std::filesystem::path& path, FinalLink final_link) {
  // Looked at before it is opened: a FIFO or a device at the name is refused, never opened.
  auto fd = open_regular_path(path, {.follow_final = final_link == FinalLink::follow});
  if (fd) return std::move(*fd);
  switch (fd.error().kind) {
    case OpenRefusal::folder:
    case OpenRefusal::special:
      return std::unexpected(std::string("not a regular file"));
    case OpenRefusal::swapped:
      return std::unexpected(std::string("the file was replaced while it was opened"));
    default:
      return std::unexpected(os_error_text(fd.error().code));
  }
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, const ReadOptions& options) {
  auto fd = open_regular_file(path, options.final_link);
  if (!fd) return std::unexpected(fd.error());
  return read_open_file(fd->get(), options.max_size);
}

std::expected<std::string, std::string> read_open_file(int fd, std::optional<std::size_t> max_size) {
  const ReadOptions options{.max_size = max_size};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(os_error_text(errno));
  const auto too_large = [&] {
    return std::unexpected(fmt::format("the file is larger than {} bytes", *options.max_size));
  };
  const std::size_t expected = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
  if (options.max_size && expected > *options.max_size) return too_large();
  // Read straight into the result, sized from the file's length: backed-up files run to hundreds
  // of megabytes. The spare byte lets the first read see the end without growing the buffer.
  std::string out(expected + 1, '\0');
  std::size_t length = 0;
  while (true) {
    if (length == out.size()) {
      // A file that grows while it is read (or reports no size, as /proc does) stays bounded.
      if (options.max_size && length > *options.max_size) return too_large();
      out.resize(out.size() * 2);
    }
    const ssize_t n = ::read(fd, out.data() + length, out.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  if (options.max_size && length > *options.max_size) return too_large();
  out.resize(length);
  return out;
}

}  // namespace vlm::util
