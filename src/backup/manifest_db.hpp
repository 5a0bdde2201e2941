#pragma once
// Decryption of an encrypted backup's Manifest.db with its ManifestKey.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "backup/keybag.hpp"

namespace vlm::backup {

// The whole plaintext, as long as the ciphertext; it must begin with the SQLite header.
std::expected<std::vector<std::uint8_t>, std::string> decrypt_manifest_db(const ClassKeys& keys,
                                                                          std::span<const std::uint8_t> manifest_key,
                                                                          std::span<const std::uint8_t> ciphertext);

}  // namespace vlm::backup
