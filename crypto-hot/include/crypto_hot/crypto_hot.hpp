// The hot cryptographic loops of opening an encrypted backup: PBKDF2 (HMAC-SHA1 and HMAC-SHA256),
// AES-256-CBC with a zero IV, and the RFC 3394 AES-256 key unwrap. Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vlm::crypto_hot {

// True when the processor has the AES, SSE4.1 and PCLMUL instructions the AES code is compiled
// for. The AES functions below have no other path: call them only when this returns true.
bool aes_ni_available() noexcept;

// PBKDF2 (RFC 8018) filling `out` completely; any output length. An iteration count of 0 acts as 1.
void pbkdf2_hmac_sha1(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                      std::uint32_t iterations, std::span<std::uint8_t> out) noexcept;
void pbkdf2_hmac_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        std::uint32_t iterations, std::span<std::uint8_t> out) noexcept;

// AES-256-CBC with an all-zero IV. Decryption checks no padding and returns as many bytes as it
// was given; it fails only with "decrypt: ciphertext not block-aligned".
std::expected<std::vector<std::uint8_t>, std::string> aes256_cbc_decrypt(std::span<const std::uint8_t, 32> key,
                                                                         std::span<const std::uint8_t> ciphertext);

// AES-256-CBC decryption with an all-zero IV, in pieces: each call decrypts whole blocks in place
// and carries the chaining block over to the next call, so a file of any size can pass through one
// buffer. Checks no padding. The round keys and the chaining block are wiped on destruction.
class Aes256CbcDecryptor {
 public:
  explicit Aes256CbcDecryptor(std::span<const std::uint8_t, 32> key) noexcept;
  Aes256CbcDecryptor(const Aes256CbcDecryptor&) = delete;
  Aes256CbcDecryptor& operator=(const Aes256CbcDecryptor&) = delete;
  ~Aes256CbcDecryptor();

  // Fails, leaving the data and the chain as they were, with "decrypt: ciphertext not
  // block-aligned" when the length is not a multiple of 16.
  std::expected<void, std::string> decrypt_in_place(std::span<std::uint8_t> blocks);

 private:
  // Raw bytes rather than vector registers: this header is included without -maes.
  alignas(16) std::uint8_t round_keys_[15 * 16];
  alignas(16) std::uint8_t chain_[16];
};

// Zero-fills the plaintext up to the next multiple of 16 bytes (not PKCS#7), then encrypts.
std::vector<std::uint8_t> aes256_cbc_encrypt(std::span<const std::uint8_t, 32> key,
                                             std::span<const std::uint8_t> plaintext);

// RFC 3394 key unwrap with AES-256 and the default IV A6A6A6A6A6A6A6A6; the result is 8 bytes
// shorter than `wrapped`. Fails with "key unwrap: bad wrapped-key length" (shorter than 24 bytes
// or not a multiple of 8) or, when the integrity value does not match, "Wrong backup password.".
std::expected<std::vector<std::uint8_t>, std::string> aes256_key_unwrap(std::span<const std::uint8_t, 32> kek,
                                                                        std::span<const std::uint8_t> wrapped);

}  // namespace vlm::crypto_hot
