/*
 * Puts one check for the processor's AES instructions in front of decryption, encryption and key
 * unwrapping, then hands the work to crypto_hot. Each of these operations returns the check's text
 * as its error before touching the data. The check prefers a process-wide test override and
 * otherwise uses the detected answer.
 */
#include "backup/aes.hpp"

#include <openssl/crypto.h>

#include <atomic>

#include "crypto_hot/crypto_hot.hpp"

namespace vlm::backup {

namespace {

// -1: ask the processor; 0 or 1: a test's answer.
std::atomic<int> aes_override{-1};

// The processor is asked once and the answer kept, while the override is read on every call, so a
// test can switch it even after detection. Relaxed ordering is enough because the flag guards no
// other data.
bool aes_available() {
  const int forced = aes_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  static const bool present = crypto_hot::aes_ni_available();
  return present;
}

}  // namespace

void override_aes_instructions_for_testing(std::optional<bool> available) {
  aes_override.store(available ? (*available ? 1 : 0) : -1, std::memory_order_relaxed);
}

std::expected<void, std::string> require_aes_instructions() {
  if (!aes_available()) return std::unexpected(std::string(no_aes_instructions_text));
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> cbc_decrypt(std::span<const std::uint8_t, 32> key,
                                                                  std::span<const std::uint8_t> ciphertext) {
  if (auto ok = require_aes_instructions(); !ok) return std::unexpected(ok.error());
  return crypto_hot::aes256_cbc_decrypt(key, ciphertext);
}

std::expected<std::vector<std::uint8_t>, std::string> cbc_encrypt(std::span<const std::uint8_t, 32> key,
                                                                  std::span<const std::uint8_t> plaintext) {
  if (auto ok = require_aes_instructions(); !ok) return std::unexpected(ok.error());
  return crypto_hot::aes256_cbc_encrypt(key, plaintext);
}

std::expected<std::vector<std::uint8_t>, std::string> key_unwrap(std::span<const std::uint8_t, 32> kek,
                                                                 std::span<const std::uint8_t> wrapped) {
  if (auto ok = require_aes_instructions(); !ok) return std::unexpected(ok.error());
  return crypto_hot::aes256_key_unwrap(kek, wrapped);
}

// A plain memset just before the memory is released could be optimised away; a null pointer or
// zero size does nothing.
void wipe_secret(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace vlm::backup
