// RFC 3394 key unwrap with AES-256: six passes of single-block decryptions over the wrapped
// 64-bit blocks, then a check of the integrity value.
#include <cstring>

#include <openssl/crypto.h>

#include "aes256_block.hpp"
#include "crypto_hot/crypto_hot.hpp"

namespace vlm::crypto_hot {

namespace {

constexpr std::uint8_t default_iv[8] = {0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6, 0xa6};

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> aes256_key_unwrap(std::span<const std::uint8_t, 32> kek,
                                                                        std::span<const std::uint8_t> wrapped) {
  if (wrapped.size() < 24 || wrapped.size() % 8 != 0) {
    return std::unexpected(std::string("key unwrap: bad wrapped-key length"));
  }
  const std::size_t n = wrapped.size() / 8 - 1;

  detail::Aes256RoundKeys encryption_keys;
  detail::Aes256RoundKeys keys;
  detail::expand_encryption_keys(kek, encryption_keys);
  detail::derive_decryption_keys(encryption_keys, keys);

  std::uint8_t a[8];
  std::memcpy(a, wrapped.data(), 8);
  std::vector<std::uint8_t> r(wrapped.begin() + 8, wrapped.end());
  std::uint8_t block[16];
  detail::WipeOnExit wipe_a(a);
  detail::WipeOnExit wipe_block(block);

  for (std::size_t j = 6; j-- > 0;) {
    for (std::size_t i = n; i >= 1; --i) {
      std::uint64_t t = static_cast<std::uint64_t>(n) * j + i;
      std::memcpy(block, a, 8);
      for (int k = 7; k >= 0; --k, t >>= 8) block[k] ^= static_cast<std::uint8_t>(t);
      std::memcpy(block + 8, r.data() + (i - 1) * 8, 8);
      detail::store_block(block, detail::decrypt_block(keys, detail::load_block(block)));
      std::memcpy(a, block, 8);
      std::memcpy(r.data() + (i - 1) * 8, block + 8, 8);
    }
  }

  if (CRYPTO_memcmp(a, default_iv, sizeof a) != 0) {
    // What was unwrapped under the wrong key is still key-shaped material: do not leave it.
    detail::secure_wipe(r.data(), r.size());
    return std::unexpected(std::string("Wrong backup password."));
  }
  return r;
}

}  // namespace vlm::crypto_hot
