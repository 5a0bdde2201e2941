/*
 * Derives one key from a backup's class keys and uses it to seal and open summaries with
 * AES-256-GCM. Sealing writes nonce, ciphertext and tag into one string, and opening takes that
 * string apart by the fixed sizes at its two ends. Both chain the OpenSSL calls with &&, so the
 * first failing step skips the rest and ends in one error code.
 */
#include "ai/summary_crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>
#include <vector>

namespace vlm::ai {

namespace {

constexpr const char* encrypt_failed = "summaryEncryptFailed";
constexpr const char* decrypt_failed = "summaryDecryptFailed";
constexpr const char* blob_too_short = "summaryBlobTooShort";

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() { return {EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free}; }

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// A buffer that held key material is wiped before it is freed.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;
  // OPENSSL_cleanse is not optimised away, as a plain memset before a free can be.
  ~WipedBytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

}  // namespace

SummaryKey::~SummaryKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

SummaryKey derive_summary_key(const backup::ClassKeys& keys) {
  // The map is ordered by the unsigned class already, so classes at or above 2^31 come last.
  WipedBytes message;
  // 36 is 4 class bytes plus 32 key bytes. Reserving it all up front keeps the vector from
  // growing, which would free an old buffer with key bytes unwiped.
  message.bytes.reserve(keys.size() * 36);
  for (const auto& [protection_class, class_key] : keys) {
    // Most significant byte first: class 11 is written as 00 00 00 0B.
    for (int shift = 24; shift >= 0; shift -= 8) {
      message.bytes.push_back(static_cast<std::uint8_t>(protection_class >> shift));
    }
    message.bytes.insert(message.bytes.end(), class_key.bytes.begin(), class_key.bytes.end());
  }
  SummaryKey key;
  unsigned int length = 0;
  static const unsigned char empty = 0;
  // With no class keys the vector's data pointer may be null, so HMAC gets the address of a static
  // byte with length 0.
  const unsigned char* data = message.bytes.empty() ? &empty : message.bytes.data();
  const auto* result = HMAC(EVP_sha256(), summary_key_label.data(), static_cast<int>(summary_key_label.size()), data,
                            message.bytes.size(), key.bytes.data(), &length);
  // HMAC-SHA256 fails only when OpenSSL cannot allocate; a zero key then opens nothing written.
  if (result == nullptr || length != key.bytes.size()) key = SummaryKey();
  return key;
}

bool system_random(std::span<std::uint8_t> out) {
  if (out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  // RAND_bytes can return 0 or -1 on failure, so only 1 counts as success.
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::expected<std::string, std::string> seal_summaries(const SummaryKey& key, std::string_view plaintext,
                                                       const RandomSource& random) {
  // The EVP calls take int lengths, so a longer text would not survive the casts below.
  if (plaintext.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(std::string(encrypt_failed));
  }
  // Sized once for all three pieces: 100 bytes of text give 128, with the ciphertext at offset 12
  // and the tag at 112.
  std::string blob(summary_nonce_size + plaintext.size() + summary_tag_size, '\0');
  auto* nonce = bytes_of(blob);
  // Drawn straight into the front of the blob. GCM loses its protection if a nonce repeats under
  // one key, so each seal needs a fresh one.
  if (!random || !random(std::span<std::uint8_t>(nonce, summary_nonce_size))) {
    return std::unexpected(std::string(encrypt_failed));
  }
  auto context = new_context();
  int length = 0;
  int final_length = 0;
  // The nonce length is set before the key and nonce go in, and the tag exists only after the
  // final call.
  const bool sealed =
      context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(summary_nonce_size), nullptr) == 1 &&
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_EncryptUpdate(context.get(), nonce + summary_nonce_size, &length, bytes_of(plaintext),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(context.get(), nonce + summary_nonce_size + length, &final_length) == 1 &&
      static_cast<std::size_t>(length + final_length) == plaintext.size() &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(summary_tag_size),
                          nonce + summary_nonce_size + plaintext.size()) == 1;
  if (!sealed) return std::unexpected(std::string(encrypt_failed));
  return blob;
}

std::expected<std::string, std::string> open_summaries(const SummaryKey& key, std::string_view blob) {
  if (blob.size() < summary_nonce_size) return std::unexpected(std::string(blob_too_short));
  // 12 to 27 bytes cannot hold both nonce and tag; 28 is an empty text with its nonce and tag.
  if (blob.size() < summary_nonce_size + summary_tag_size ||
      blob.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(std::string(decrypt_failed));
  }
  const auto nonce = blob.substr(0, summary_nonce_size);
  const auto ciphertext = blob.substr(summary_nonce_size, blob.size() - summary_nonce_size - summary_tag_size);
  std::string tag(blob.substr(blob.size() - summary_tag_size));
  // One spare byte keeps the output pointer valid for an empty ciphertext.
  std::string plaintext(ciphertext.size() + 1, '\0');
  auto context = new_context();
  int length = 0;
  int final_length = 0;
  // EVP_DecryptUpdate writes text before it is authenticated; the final call compares the tag,
  // which must be set by then. Its result decides whether any text leaves this function.
  const bool opened =
      context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(summary_nonce_size), nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.bytes.data(), bytes_of(nonce)) == 1 &&
      EVP_DecryptUpdate(context.get(), bytes_of(plaintext), &length, bytes_of(ciphertext),
                        static_cast<int>(ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(summary_tag_size), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), bytes_of(plaintext) + length, &final_length) == 1;
  if (!opened) return std::unexpected(std::string(decrypt_failed));
  plaintext.resize(static_cast<std::size_t>(length + final_length));
  return plaintext;
}

}  // namespace vlm::ai
