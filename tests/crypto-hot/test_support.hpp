// Byte helpers and OpenSSL reference implementations: results of crypto-hot are checked against
// an implementation that shares no code with it.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "crypto_hot/crypto_hot.hpp"

namespace vlm::crypto_hot::test {

using Bytes = std::vector<std::uint8_t>;

// Hex digits with any spaces between them.
inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  // Holds the first digit of a pair, or -1 when none is waiting. Spaces are skipped before it is
  // looked at, so "a b" still gives the single byte ab.
  int pending = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int value = 0;
    if (c >= '0' && c <= '9')
      value = c - '0';
    else if (c >= 'a' && c <= 'f')
      value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      value = c - 'A' + 10;
    else
      throw std::invalid_argument("bad hex digit");
    if (pending < 0) {
      pending = value;
    } else {
      // For "2b" the waiting 2 and the new 11 give 2 * 16 + 11 = 43.
      out.push_back(static_cast<std::uint8_t>(pending * 16 + value));
      pending = -1;
    }
  }
  // Without this a lone last digit would be dropped silently and the vector would come out short.
  if (pending >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

// Copies by the view's length, so NUL bytes inside the text are kept and no terminator is added.
inline Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::array<std::uint8_t, 32> key_from_hex(std::string_view hex) {
  const Bytes bytes = from_hex(hex);
  // Must come before the copy, which does not check the bounds of the 32-byte array.
  if (bytes.size() != 32) throw std::invalid_argument("a key is 32 bytes");
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Deterministic bytes, so that a failure reproduces.
class ByteSource {
 public:
  // The C++ standard fixes the output of mt19937_64, so a seed gives the same bytes everywhere.
  // All calls draw from one engine, so adding or reordering calls in a test changes the data that
  // follows.
  explicit ByteSource(std::uint64_t seed) : engine_(seed) {}
  Bytes bytes(std::size_t size) {
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(engine_());
    return out;
  }
  std::array<std::uint8_t, 32> key() {
    std::array<std::uint8_t, 32> out{};
    for (auto& b : out) b = static_cast<std::uint8_t>(engine_());
    return out;
  }

 private:
  std::mt19937_64 engine_;
};

inline Bytes openssl_pbkdf2(const EVP_MD* digest, std::span<const std::uint8_t> password,
                            std::span<const std::uint8_t> salt, int iterations, std::size_t length) {
  Bytes out(length);
  // An empty span may hold a null pointer. This byte gives OpenSSL a valid address instead, and
  // the length of 0 keeps it from being read.
  static const std::uint8_t empty = 0;
  const int ok =
      PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.empty() ? &empty : password.data()),
                        static_cast<int>(password.size()), salt.empty() ? &empty : salt.data(),
                        static_cast<int>(salt.size()), iterations, digest, static_cast<int>(length), out.data());
  if (ok != 1) throw std::runtime_error("PKCS5_PBKDF2_HMAC failed");
  return out;
}

// One whole EVP cipher run with no padding; a null IV means zeros (CBC) or A6..A6 (key wrap).
inline Bytes openssl_cipher(const EVP_CIPHER* cipher, bool encrypt, std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t> input) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
  const std::uint8_t zero_iv[16] = {};
  const bool is_wrap = EVP_CIPHER_get_mode(cipher) == EVP_CIPH_WRAP_MODE;
  // CBC without padding writes as much as it reads and key wrap writes 8 bytes more, so 16 extra
  // bytes are enough; the final resize cuts the rest.
  Bytes out(input.size() + 16);
  int written = 0;
  int final_written = 0;
  // OpenSSL refuses wrap ciphers through this interface unless the flag is set, so it has to
  // precede the init call.
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // Padding is on by default and would add a block when encrypting. With it off, the final step
  // fails if the CBC input is not whole blocks.
  bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), is_wrap ? nullptr : zero_iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  // Empty input goes straight to the final step, which for CBC writes nothing, so the result is
  // empty.
  if (ok && !input.empty()) {
    ok = EVP_CipherUpdate(ctx, out.data(), &written, input.data(), static_cast<int>(input.size())) == 1;
  }
  ok = ok && EVP_CipherFinal_ex(ctx, out.data() + written, &final_written) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // Failures are collected in ok and thrown only here, after the context has been freed.
  if (!ok || written < 0) throw std::runtime_error("EVP cipher run failed");
  out.resize(static_cast<std::size_t>(written + final_written));
  return out;
}

// The AES code has no path without AES-NI; on such a processor its tests cannot run.
class AesTest : public ::testing::Test {
 protected:
  // A derived fixture that overrides SetUp has to call this one, or its tests would run without
  // the check.
  void SetUp() override {
    if (!aes_ni_available()) GTEST_SKIP() << "processor without AES-NI";
  }
};

}  // namespace vlm::crypto_hot::test
