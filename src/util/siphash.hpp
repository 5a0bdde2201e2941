#pragma once
// SipHash-1-3 with a 64-bit result: a fast keyed hash for naming cache files, not for secrecy.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vlm::util {

using SipHashKey = std::array<std::uint8_t, 16>;

// One compression round per 8-byte block and three finalisation rounds; the key is read as two
// little-endian 64-bit words. The default key is all zero bits.
std::uint64_t siphash_1_3(std::span<const std::uint8_t> message, const SipHashKey& key = {});
std::uint64_t siphash_1_3(std::string_view message, const SipHashKey& key = {});

}  // namespace vlm::util
