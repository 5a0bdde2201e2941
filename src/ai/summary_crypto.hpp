#pragma once
// The summary key of an encrypted backup and the sealed form of its summary file: a random 12-byte
// nonce, the AES-256-GCM ciphertext and its 16-byte tag, with no header and no associated data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "backup/keybag.hpp"

namespace vlm::ai {

// The HMAC key of the derivation. It only sets this key apart from other uses of the class keys
// (those are the secret), and a file sealed under one label opens only under the same one: never
// change it.
inline constexpr std::string_view summary_key_label = "velmarinth.ai-summary-key.v1";
static_assert(summary_key_label.size() == 28);

inline constexpr std::size_t summary_nonce_size = 12;
inline constexpr std::size_t summary_tag_size = 16;

// 32 bytes, wiped when dropped.
struct SummaryKey {
  std::array<std::uint8_t, 32> bytes{};

  SummaryKey() = default;
  SummaryKey(const SummaryKey&) = default;
  SummaryKey& operator=(const SummaryKey&) = default;
  ~SummaryKey();
};

// HMAC-SHA256 under the label of every (class, key) entry in ascending class order, each as the
// class in 4 big-endian bytes and the 32 key bytes.
SummaryKey derive_summary_key(const backup::ClassKeys& keys);

// Fills the span with cryptographically random bytes; false when the source fails.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
bool system_random(std::span<std::uint8_t> out);

// nonce ‖ ciphertext ‖ tag; "summaryEncryptFailed" when the nonce cannot be drawn or the cipher fails.
std::expected<std::string, std::string> seal_summaries(const SummaryKey& key, std::string_view plaintext,
                                                       const RandomSource& random = system_random);

// The plaintext; "summaryBlobTooShort" below 12 bytes, "summaryDecryptFailed" when the tag is
// missing or does not match.
std::expected<std::string, std::string> open_summaries(const SummaryKey& key, std::string_view blob);

}  // namespace vlm::ai
