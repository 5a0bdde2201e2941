#pragma once
// SHA-256 over OpenSSL: a streaming hasher, and whole files read in chunks of 256 KiB, small
// enough to stay in the processor's cache between the read and the hash.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vlm::util {

inline constexpr std::size_t sha256_chunk_bytes = 256 * 1024;

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal digits; the hasher starts over afterwards.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::string sha256_hex(std::string_view bytes);

// The SHA-256 of a file's bytes. Errors: "Couldn't open <path>: …" or "Couldn't read <path>: …".
std::expected<std::string, std::string> sha256_file_hex(const std::filesystem::path& path);

// The same over an open descriptor, read from its current position to the end; `path` names the
// file in the error text. The descriptor stays open.
std::expected<std::string, std::string> sha256_descriptor_hex(int fd, const std::filesystem::path& path);

}  // namespace vlm::util
