#pragma once
// Minisign signatures of update packages: Ed25519 over the package ("Ed") or over its BLAKE2b-512
// digest ("ED", the prehashed form), plus the global signature over the trusted comment.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vlm::app {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Accepts the configured form (Base64 of the key file's two lines: comment, key line), the key
// file's text itself, or the key line alone.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view configured);

// Checks `signature` (the .minisig file's text, or its Base64 as a release description carries
// it) for `data`. Succeeds only when both the signature and the global signature verify.
std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view signature,
                                                 const MinisignPublicKey& key);

}  // namespace vlm::app
