// AES-256-CBC with a zero IV. Decryption runs eight independent blocks at a time, which keeps the
// AES unit's pipeline full; encryption is serial by the nature of CBC.
#include <cstring>

#include "aes256_block.hpp"
#include "crypto_hot/crypto_hot.hpp"

namespace vlm::crypto_hot {

using detail::aes256_rounds;
using detail::load_block;
using detail::store_block;

namespace {

constexpr std::size_t aes_block = 16;

// One decryption round over all eight lanes.
inline void dec_round(__m128i (&lanes)[8], __m128i key) noexcept {
  // Each lane depends only on its own previous value, so the eight instructions of a round can
  // overlap in the pipeline.
  for (auto& lane : lanes) lane = _mm_aesdec_si128(lane, key);
}

// `previous` is the chaining block: the zero IV at the start, the last ciphertext block afterwards.
void cbc_decrypt_in_place(const detail::Aes256RoundKeys& keys, std::uint8_t* data, std::size_t blocks,
                          __m128i& previous) noexcept {
  // `blocks` counts blocks, not bytes. With 19 blocks this loop runs twice and leaves 3 for the
  // loop below.
  for (; blocks >= 8; blocks -= 8, data += 8 * aes_block) {
    __m128i cipher[8];
    __m128i lanes[8];
    for (int i = 0; i < 8; ++i) {
      // The ciphertext is kept aside because the stores below overwrite it in place, while each
      // block is still needed to unchain the one after it.
      cipher[i] = load_block(data + i * aes_block);
      lanes[i] = _mm_xor_si128(cipher[i], keys.key[0]);
    }
    for (int round = 1; round < aes256_rounds; ++round) dec_round(lanes, keys.key[round]);
    for (int i = 0; i < 8; ++i) {
      lanes[i] = _mm_aesdeclast_si128(lanes[i], keys.key[aes256_rounds]);
    }
    // Lane 0 follows a block outside this batch, so it takes `previous`; the other lanes take
    // their left neighbour's saved ciphertext.
    store_block(data, _mm_xor_si128(lanes[0], previous));
    for (int i = 1; i < 8; ++i) {
      store_block(data + i * aes_block, _mm_xor_si128(lanes[i], cipher[i - 1]));
    }
    previous = cipher[7];
  }
  for (; blocks > 0; --blocks, data += aes_block) {
    const __m128i cipher = load_block(data);
    store_block(data, _mm_xor_si128(detail::decrypt_block(keys, cipher), previous));
    previous = cipher;
  }
}

const char* not_block_aligned = "decrypt: ciphertext not block-aligned";

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> aes256_cbc_decrypt(std::span<const std::uint8_t, 32> key,
                                                                         std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.size() % aes_block != 0) {
    return std::unexpected(std::string(not_block_aligned));
  }
  // The input is read-only, so it is copied and the copy is decrypted in place.
  std::vector<std::uint8_t> plaintext(ciphertext.begin(), ciphertext.end());
  if (plaintext.empty()) return plaintext;

  detail::Aes256RoundKeys encryption_keys;
  detail::Aes256RoundKeys decryption_keys;
  detail::expand_encryption_keys(key, encryption_keys);
  detail::derive_decryption_keys(encryption_keys, decryption_keys);
  __m128i previous = _mm_setzero_si128();
  cbc_decrypt_in_place(decryption_keys, plaintext.data(), plaintext.size() / aes_block, previous);
  return plaintext;
}

Aes256CbcDecryptor::Aes256CbcDecryptor(std::span<const std::uint8_t, 32> key) noexcept {
  detail::Aes256RoundKeys encryption_keys;
  detail::Aes256RoundKeys decryption_keys;
  detail::expand_encryption_keys(key, encryption_keys);
  detail::derive_decryption_keys(encryption_keys, decryption_keys);
  // The keys are stored already in decryption order, so decrypt_in_place only loads them and never
  // repeats the key expansion.
  for (int round = 0; round <= aes256_rounds; ++round) {
    store_block(round_keys_ + round * aes_block, decryption_keys.key[round]);
  }
  std::memset(chain_, 0, sizeof chain_);
}

// The members are plain bytes, which nothing else scrubs; the Aes256RoundKeys locals wipe
// themselves.
Aes256CbcDecryptor::~Aes256CbcDecryptor() {
  detail::secure_wipe(round_keys_, sizeof round_keys_);
  detail::secure_wipe(chain_, sizeof chain_);
}

std::expected<void, std::string> Aes256CbcDecryptor::decrypt_in_place(std::span<std::uint8_t> blocks) {
  // Checked before the data or the chain is touched, so a rejected call leaves the stream where it
  // was.
  if (blocks.size() % aes_block != 0) return std::unexpected(std::string(not_block_aligned));
  if (blocks.empty()) return {};
  // Loading 15 round keys costs nothing beside the megabyte-sized pieces this is called with.
  detail::Aes256RoundKeys keys;
  for (int round = 0; round <= aes256_rounds; ++round) keys.key[round] = load_block(round_keys_ + round * aes_block);
  __m128i previous = load_block(chain_);
  cbc_decrypt_in_place(keys, blocks.data(), blocks.size() / aes_block, previous);
  // Keeps the last ciphertext block for the next call: 48 bytes passed as 16 and then 32 decrypt
  // the same as in one call, provided the pieces come in order.
  store_block(chain_, previous);
  previous = _mm_setzero_si128();
  return {};
}

std::vector<std::uint8_t> aes256_cbc_encrypt(std::span<const std::uint8_t, 32> key,
                                             std::span<const std::uint8_t> plaintext) {
  // Zero filling to the block size is the only padding; an aligned plaintext gains nothing.
  const std::size_t padded = (plaintext.size() + aes_block - 1) / aes_block * aes_block;
  // A 20-byte plaintext gives padded = (20 + 15) / 16 * 16 = 32, and the last 12 bytes stay zero.
  // The original length is not recorded, so decrypting returns all 32 bytes.
  std::vector<std::uint8_t> ciphertext(padded, 0);
  // Leaves before the memcpy, since an empty span or vector may hold a null pointer.
  if (padded == 0) return ciphertext;
  std::memcpy(ciphertext.data(), plaintext.data(), plaintext.size());

  detail::Aes256RoundKeys keys;
  detail::expand_encryption_keys(key, keys);
  __m128i chain = _mm_setzero_si128();
  for (std::size_t offset = 0; offset < padded; offset += aes_block) {
    std::uint8_t* block = ciphertext.data() + offset;
    // Each block is mixed with the ciphertext just produced, so no block can start before the one
    // ahead of it is finished.
    chain = detail::encrypt_block(keys, _mm_xor_si128(load_block(block), chain));
    store_block(block, chain);
  }
  return ciphertext;
}

}  // namespace vlm::crypto_hot
