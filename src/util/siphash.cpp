/*
 * Turns a message and a 16-byte key into a 64-bit SipHash-1-3 value. The key seeds four state
 * words, the message is mixed in by 8-byte blocks, and closing rounds run before the words are
 * folded into one. The text overload hashes the same bytes through the span overload.
 */
#include "util/siphash.hpp"

#include <bit>

namespace vlm::util {

namespace {

// Starts at bytes[7] so that bytes[0] ends up lowest on a machine of either byte order; eight
// bytes must be readable.
std::uint64_t load_le64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t block) {
    v3 ^= block;
    round();
    v0 ^= block;
  }
};

}  // namespace

std::uint64_t siphash_1_3(std::span<const std::uint8_t> message, const SipHashKey& key) {
  const std::uint64_t k0 = load_le64(key.data());
  const std::uint64_t k1 = load_le64(key.data() + 8);
  SipState state{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                 k1 ^ 0x7465646279746573ULL};

  const std::size_t whole = message.size() - message.size() % 8;
  for (std::size_t offset = 0; offset < whole; offset += 8) state.compress(load_le64(message.data() + offset));

  // The last block holds the remaining bytes and, in its top byte, the message length mod 256.
  std::uint64_t last = static_cast<std::uint64_t>(message.size() & 0xFF) << 56;
  // For 10 bytes, whole is 8, and bytes 8 and 9 go to shifts 0 and 8. At most seven bytes remain,
  // so the length in the top byte is never touched.
  for (std::size_t i = whole; i < message.size(); ++i) {
    last |= static_cast<std::uint64_t>(message[i]) << (8 * (i - whole));
  }
  state.compress(last);

  state.v2 ^= 0xFF;
  state.round();
  state.round();
  state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

std::uint64_t siphash_1_3(std::string_view message, const SipHashKey& key) {
  return siphash_1_3(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()), key);
}

}  // namespace vlm::util
