#pragma once
// The AES operations of backup access, each refused with a clear text on a processor without the
// AES instructions that the crypto-hot code runs on (it has no other path and would crash).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vlm::backup {

inline constexpr const char* no_aes_instructions_text =
    "This computer's processor lacks the AES instructions (AES-NI) needed to open encrypted backups.";

std::expected<void, std::string> require_aes_instructions();

std::expected<std::vector<std::uint8_t>, std::string> cbc_decrypt(std::span<const std::uint8_t, 32> key,
                                                                  std::span<const std::uint8_t> ciphertext);
std::expected<std::vector<std::uint8_t>, std::string> cbc_encrypt(std::span<const std::uint8_t, 32> key,
                                                                  std::span<const std::uint8_t> plaintext);
std::expected<std::vector<std::uint8_t>, std::string> key_unwrap(std::span<const std::uint8_t, 32> kek,
                                                                 std::span<const std::uint8_t> wrapped);

// Tests pretend a processor without AES instructions; std::nullopt asks the processor again.
void override_aes_instructions_for_testing(std::optional<bool> available);

// Overwrites memory that held a key or a password, in a way the compiler keeps.
void wipe_secret(void* data, std::size_t size);

}  // namespace vlm::backup
