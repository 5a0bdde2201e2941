// AES-256 (FIPS 197) on the processor's AES instructions: key expansion and single blocks.
// Only translation units compiled with -maes include this.
#pragma once

#include <immintrin.h>
#include <wmmintrin.h>

#include <cstdint>
#include <span>

#include "secure_wipe.hpp"

namespace vlm::crypto_hot::detail {

constexpr int aes256_rounds = 14;

// Round keys, scrubbed when they go out of scope.
struct Aes256RoundKeys {
  __m128i key[aes256_rounds + 1];

  Aes256RoundKeys() = default;
  Aes256RoundKeys(const Aes256RoundKeys&) = delete;
  Aes256RoundKeys& operator=(const Aes256RoundKeys&) = delete;
  ~Aes256RoundKeys() { secure_wipe(key, sizeof key); }
};

// The word-wise prefix XOR that every step of the key schedule applies to the previous key.
inline __m128i prefix_xor(__m128i value) noexcept {
  value = _mm_xor_si128(value, _mm_slli_si128(value, 4));
  value = _mm_xor_si128(value, _mm_slli_si128(value, 4));
  return _mm_xor_si128(value, _mm_slli_si128(value, 4));
}

// The round constant of AESKEYGENASSIST must be an immediate, hence the template.
template <int RoundConstant>
inline void expand_pair(__m128i& even, __m128i& odd) noexcept {
  even = _mm_xor_si128(prefix_xor(even), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(odd, RoundConstant), 0xff));
  odd = _mm_xor_si128(prefix_xor(odd), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(even, 0x00), 0xaa));
}

inline void expand_encryption_keys(std::span<const std::uint8_t, 32> key, Aes256RoundKeys& out) noexcept {
  __m128i even = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
  __m128i odd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data() + 16));
  out.key[0] = even;
  out.key[1] = odd;
  expand_pair<0x01>(even, odd);
  out.key[2] = even;
  out.key[3] = odd;
  expand_pair<0x02>(even, odd);
  out.key[4] = even;
  out.key[5] = odd;
  expand_pair<0x04>(even, odd);
  out.key[6] = even;
  out.key[7] = odd;
  expand_pair<0x08>(even, odd);
  out.key[8] = even;
  out.key[9] = odd;
  expand_pair<0x10>(even, odd);
  out.key[10] = even;
  out.key[11] = odd;
  expand_pair<0x20>(even, odd);
  out.key[12] = even;
  out.key[13] = odd;
  // The last round key needs only the even half of a step.
  out.key[14] = _mm_xor_si128(prefix_xor(even), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(odd, 0x40), 0xff));
  even = odd = _mm_setzero_si128();
}

// Decryption round keys for AESDEC (the equivalent inverse cipher): reversed, with
// InvMixColumns applied to all but the first and last.
inline void derive_decryption_keys(const Aes256RoundKeys& encryption, Aes256RoundKeys& out) noexcept {
  out.key[0] = encryption.key[aes256_rounds];
  for (int i = 1; i < aes256_rounds; ++i) {
    out.key[i] = _mm_aesimc_si128(encryption.key[aes256_rounds - i]);
  }
  out.key[aes256_rounds] = encryption.key[0];
}

inline __m128i encrypt_block(const Aes256RoundKeys& keys, __m128i block) noexcept {
  block = _mm_xor_si128(block, keys.key[0]);
  for (int i = 1; i < aes256_rounds; ++i) block = _mm_aesenc_si128(block, keys.key[i]);
  return _mm_aesenclast_si128(block, keys.key[aes256_rounds]);
}

inline __m128i decrypt_block(const Aes256RoundKeys& keys, __m128i block) noexcept {
  block = _mm_xor_si128(block, keys.key[0]);
  for (int i = 1; i < aes256_rounds; ++i) block = _mm_aesdec_si128(block, keys.key[i]);
  return _mm_aesdeclast_si128(block, keys.key[aes256_rounds]);
}

inline __m128i load_block(const std::uint8_t* bytes) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

inline void store_block(std::uint8_t* bytes, __m128i block) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), block);
}

}  // namespace vlm::crypto_hot::detail
