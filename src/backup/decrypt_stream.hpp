#pragma once
// Decrypting a stored file (or Manifest.db) from one descriptor into another, one chunk at a time,
// so that memory stays at one chunk whatever the file's size.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace vlm::backup {

// The piece read, decrypted in place and written at a time; a multiple of the AES block.
inline constexpr std::size_t decryption_chunk_bytes = std::size_t{1} << 20;

struct DecryptedStream {
  std::uint64_t length = 0;              // plaintext bytes written, as many as were read
  std::array<std::uint8_t, 16> first{};  // the first plaintext block, when length >= 16
  std::array<std::uint8_t, 16> last{};   // the last plaintext block, when length >= 16
};

struct StreamFailure {
  // Which side failed, so that each caller can put its own prefix before the text.
  enum class Side { read, write, decrypt, too_large };
  Side side;
  std::string text;  // the system's text, or the decryption's own ("decrypt: ciphertext not block-aligned")
};

// Reads `in` to its end, decrypts it with AES-256-CBC under `key` and a zero IV, and writes the
// whole plaintext to `out` (no padding removed). More than `max_bytes` read is a too_large failure.
std::expected<DecryptedStream, StreamFailure> decrypt_stream(int in, int out, std::span<const std::uint8_t, 32> key,
                                                             std::optional<std::uint64_t> max_bytes = std::nullopt);

// The PKCS#7 padding length of a plaintext that ends in `last_block`, when the padding is valid.
std::optional<std::size_t> pkcs7_padding_length(std::span<const std::uint8_t, 16> last_block);

}  // namespace vlm::backup
