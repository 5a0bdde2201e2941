#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/core.h>

namespace vlm::util {

namespace {

std::string os_error(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view contents) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temporary = target;
  temporary += fmt::format(".partial-{}-{}", ::getpid(), counter.fetch_add(1));

  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  const auto fail = [&](int code) -> std::expected<void, std::string> {
    ::close(fd.release());
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(os_error(code));
  };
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
  if (::close(fd.release()) != 0) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(os_error(errno));
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int code = errno;
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return std::unexpected(os_error(code));
  }
  // Make the rename itself durable.
  const auto parent = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  FileDescriptor dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  struct stat info {};
  const std::size_t expected =
      ::fstat(fd.get(), &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
  // Read straight into the result, sized from the file's length: backed-up files run to hundreds
  // of megabytes. The spare byte lets the first read see the end without growing the buffer.
  std::string out(expected + 1, '\0');
  std::size_t length = 0;
  while (true) {
    if (length == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd.get(), out.data() + length, out.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  out.resize(length);
  return out;
}

}  // namespace vlm::util
