#pragma once
// Whole writes to a descriptor and unguessable bytes: the two loops every writer of files and
// every maker of secret names would otherwise spell out again.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vlm::util {

// Writes all `size` bytes to `fd`: 0, or the errno of the write that failed. An interrupted write
// is retried; one that takes nothing fails with EIO.
int write_all(int fd, const void* data, std::size_t size);
inline int write_all(int fd, std::string_view bytes) { return write_all(fd, bytes.data(), bytes.size()); }
inline int write_all(int fd, std::span<const std::uint8_t> bytes) { return write_all(fd, bytes.data(), bytes.size()); }

// `count` bytes from the system's random source as 2 × `count` lower-case hexadecimal digits, or
// the errno of the failed read.
std::expected<std::string, int> random_hex(std::size_t count);

}  // namespace vlm::util
