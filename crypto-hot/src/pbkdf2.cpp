// PBKDF2 with HMAC-SHA1 and HMAC-SHA256: both HMAC states are computed once per call, and every
// iteration after the first is two compressions of one block prepared in place.
#include "crypto_hot/crypto_hot.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "secure_wipe.hpp"

// OpenSSL 3 deprecates the bare compression functions, yet they are exactly what precomputed
// HMAC states need: copyable chaining values and one prepared block at a time.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/sha.h>

namespace vlm::crypto_hot {
namespace {

constexpr std::size_t block_size = 64;

void store_be32(std::uint32_t value, std::uint8_t* out) noexcept {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

void store_be64(std::uint64_t value, std::uint8_t* out) noexcept {
  store_be32(static_cast<std::uint32_t>(value >> 32), out);
  store_be32(static_cast<std::uint32_t>(value), out + 4);
}

struct Sha1 {
  using State = SHA_CTX;
  static constexpr std::size_t digest_size = 20;
  static void init(State& state) noexcept { SHA1_Init(&state); }
  static void compress(State& state, const std::uint8_t* block) noexcept { SHA1_Transform(&state, block); }
  static void write_digest(const State& state, std::uint8_t* out) noexcept {
    store_be32(state.h0, out);
    store_be32(state.h1, out + 4);
    store_be32(state.h2, out + 8);
    store_be32(state.h3, out + 12);
    store_be32(state.h4, out + 16);
  }
};

struct Sha256 {
  using State = SHA256_CTX;
  static constexpr std::size_t digest_size = 32;
  static void init(State& state) noexcept { SHA256_Init(&state); }
  static void compress(State& state, const std::uint8_t* block) noexcept { SHA256_Transform(&state, block); }
  static void write_digest(const State& state, std::uint8_t* out) noexcept {
    for (std::size_t i = 0; i < 8; ++i) store_be32(state.h[i], out + 4 * i);
  }
};

#pragma GCC diagnostic pop

// Feeds a message of any length through the compression function, continuing a state that has
// already absorbed `absorbed` bytes, and finishes it with the FIPS 180-4 padding.
template <typename Hash>
class Absorber {
 public:
  Absorber(typename Hash::State& state, std::uint64_t absorbed) noexcept : state_(state), total_(absorbed) {}
  Absorber(const Absorber&) = delete;
  Absorber& operator=(const Absorber&) = delete;
  ~Absorber() { detail::secure_wipe(buffer_, sizeof buffer_); }

  void update(std::span<const std::uint8_t> data) noexcept {
    total_ += data.size();
    while (!data.empty()) {
      const std::size_t take = std::min(block_size - fill_, data.size());
      std::memcpy(buffer_ + fill_, data.data(), take);
      fill_ += take;
      data = data.subspan(take);
      if (fill_ == block_size) {
        Hash::compress(state_, buffer_);
        fill_ = 0;
      }
    }
  }

  void finish(std::uint8_t* digest) noexcept {
    buffer_[fill_++] = 0x80;
    if (fill_ > block_size - 8) {
      std::memset(buffer_ + fill_, 0, block_size - fill_);
      Hash::compress(state_, buffer_);
      fill_ = 0;
    }
    std::memset(buffer_ + fill_, 0, block_size - 8 - fill_);
    store_be64(total_ * 8, buffer_ + block_size - 8);
    Hash::compress(state_, buffer_);
    Hash::write_digest(state_, digest);
  }

 private:
  typename Hash::State& state_;
  std::uint64_t total_;
  std::uint8_t buffer_[block_size] = {};
  std::size_t fill_ = 0;
};

template <typename Hash>
void pbkdf2(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt, std::uint32_t iterations,
            std::span<std::uint8_t> out) noexcept {
  constexpr std::size_t h = Hash::digest_size;
  using State = typename Hash::State;

  // HMAC key block: an over-long password is replaced by its hash, then zero-filled.
  std::uint8_t key_block[block_size] = {};
  detail::WipeOnExit wipe_key_block(key_block);
  if (password.size() > block_size) {
    State state;
    detail::WipeOnExit wipe_state(state);
    Hash::init(state);
    Absorber<Hash> absorber(state, 0);
    absorber.update(password);
    absorber.finish(key_block);
  } else if (!password.empty()) {
    std::memcpy(key_block, password.data(), password.size());
  }

  State inner;
  State outer;
  detail::WipeOnExit wipe_inner(inner);
  detail::WipeOnExit wipe_outer(outer);
  {
    std::uint8_t pad[block_size];
    detail::WipeOnExit wipe_pad(pad);
    for (std::size_t k = 0; k < block_size; ++k) pad[k] = key_block[k] ^ 0x36;
    Hash::init(inner);
    Hash::compress(inner, pad);
    for (std::size_t k = 0; k < block_size; ++k) pad[k] = key_block[k] ^ 0x5c;
    Hash::init(outer);
    Hash::compress(outer, pad);
  }

  // Both hashes of an iteration after the first take an h-byte message behind the 64-byte key
  // block, so one prepared block serves both: the digest is written over its first h bytes.
  std::uint8_t block[block_size] = {};
  block[h] = 0x80;
  store_be64((block_size + h) * 8, block + block_size - 8);
  std::uint8_t sum[h];
  State work;
  detail::WipeOnExit wipe_block(block);
  detail::WipeOnExit wipe_sum(sum);
  detail::WipeOnExit wipe_work(work);

  // The 32-bit block counter would only wrap beyond (2^32 - 1) * h bytes of output.
  std::uint32_t index = 1;
  for (std::size_t offset = 0; offset < out.size(); offset += h, ++index) {
    std::uint8_t counter[4];
    store_be32(index, counter);
    work = inner;
    {
      Absorber<Hash> absorber(work, block_size);
      absorber.update(salt);
      absorber.update(counter);
      absorber.finish(block);
    }
    work = outer;
    Hash::compress(work, block);
    Hash::write_digest(work, block);
    std::memcpy(sum, block, h);

    for (std::uint32_t j = 1; j < iterations; ++j) {
      work = inner;
      Hash::compress(work, block);
      Hash::write_digest(work, block);
      work = outer;
      Hash::compress(work, block);
      Hash::write_digest(work, block);
      for (std::size_t k = 0; k < h; ++k) sum[k] ^= block[k];
    }
    std::memcpy(out.data() + offset, sum, std::min(h, out.size() - offset));
  }
}

}  // namespace

void pbkdf2_hmac_sha1(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                      std::uint32_t iterations, std::span<std::uint8_t> out) noexcept {
  pbkdf2<Sha1>(password, salt, iterations, out);
}

void pbkdf2_hmac_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        std::uint32_t iterations, std::span<std::uint8_t> out) noexcept {
  pbkdf2<Sha256>(password, salt, iterations, out);
}

}  // namespace vlm::crypto_hot
