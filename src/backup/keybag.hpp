#pragma once
// The keybag of an encrypted backup: from a password to the class keys, and the unwrapping of the
// wrapped key blobs (ManifestKey, per-file EncryptionKey) with the class key they name.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::backup {

// A 32-byte AES-256 key that wipes its bytes when it goes away.
struct ClassKey {
  std::array<std::uint8_t, 32> bytes{};

  ClassKey() = default;
  explicit ClassKey(std::span<const std::uint8_t, 32> key);
  ClassKey(const ClassKey&) = default;
  ClassKey& operator=(const ClassKey&) = default;
  ~ClassKey();

  friend bool operator==(const ClassKey&, const ClassKey&) = default;
};

// Protection class -> class key: only the classes the password unlocked.
using ClassKeys = std::map<std::uint32_t, ClassKey>;

// The derivation parameters and class-key entries of a keybag, as read.
struct KeybagEntry {
  std::uint32_t protection_class = 0;
  std::uint32_t wrap_flags = 0;
  std::vector<std::uint8_t> wrapped_key;
};

struct Keybag {
  std::vector<std::uint8_t> salt;
  std::optional<std::uint32_t> iterations;
  std::optional<std::vector<std::uint8_t>> dp_salt;
  std::optional<std::uint32_t> dp_iterations;
  std::vector<KeybagEntry> entries;
};

// Reads the tag-length-value records of a keybag (the BackupKeyBag data of Manifest.plist).
std::expected<Keybag, std::string> parse_keybag(std::span<const std::uint8_t> data);

// Far above a phone's counts (ITER 10,000 and DPIC 10,000,000 today): a keybag asking for more is
// refused before any derivation, since the count is read before the password can be checked.
inline constexpr std::uint32_t max_sha1_iterations = 1'000'000;
inline constexpr std::uint32_t max_sha256_iterations = 50'000'000;

// Derives the class keys of a parsed keybag from the password's UTF-8 bytes.
std::expected<ClassKeys, std::string> unlock_keybag(const Keybag& keybag, std::string_view password);

// Reads folder/Manifest.plist, parses its keybag and unlocks it with the password.
std::expected<ClassKeys, std::string> load_keybag(const std::filesystem::path& folder, std::string_view password);

// A wrapped key blob: 4 bytes little-endian protection class, then the RFC 3394 wrapped key.
std::expected<ClassKey, std::string> unwrap_wrapped_key(const ClassKeys& keys, std::span<const std::uint8_t> blob);

}  // namespace vlm::backup
