/*
 * Repeats write and getrandom until the whole count is done, since either may handle only a part
 * or be interrupted by a signal.
 */
#include "util/fd_io.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/core.h>

namespace vlm::util {

int write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    // Taking nothing would leave `size` as it was and the loop without an end.
    if (written == 0) return EIO;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return 0;
}

std::expected<std::string, int> random_hex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string hex;
  hex.reserve(2 * count);
  // Zero padding keeps two digits per byte: 10 becomes "0a", not "a".
  for (const unsigned char byte : bytes) hex += fmt::format("{:02x}", byte);
  return hex;
}

}  // namespace vlm::util
