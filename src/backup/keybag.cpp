/*
 * Turns a backup's password into the class keys that protect its files. The keybag is read from
 * Manifest.plist, parsed into salts, iteration counts and wrapped entries, and then unlocked by
 * deriving a key from the password and unwrapping the entries with it. The resulting map is what
 * later calls use to unwrap a single file's key or the manifest's key. Intermediate keys are held
 * under a scope guard that wipes them on success and on error returns alike.
 */
#include "backup/keybag.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "backup/aes.hpp"
#include "backup/plist.hpp"
#include "crypto_hot/crypto_hot.hpp"

namespace vlm::backup {

namespace {

// A bit, not a value: flags of 2 or 3 pass the test in unlock_keybag, while 1 doesn't.
constexpr std::uint32_t wrapped_with_password_key = 2;

std::uint32_t read_be32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// The class number in front of a wrapped key is little-endian, unlike the big-endian integers
// inside the keybag.
std::uint32_t read_le32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
         (std::uint32_t{bytes[3]} << 24);
}

// Wipes a derived key or unwrapped key when it leaves scope.
template <typename Bytes>
class WipeOnExit {
 public:
  // Holds a reference, so it must be declared after the bytes it guards; it is then destroyed
  // first, while they still exist.
  explicit WipeOnExit(Bytes& bytes) : bytes_(bytes) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe_secret(bytes_.data(), bytes_.size()); }

 private:
  Bytes& bytes_;
};

}  // namespace

ClassKey::ClassKey(std::span<const std::uint8_t, 32> key) { std::copy(key.begin(), key.end(), bytes.begin()); }

// Runs for each copy, so key maps handed out by value wipe themselves when their holders let go of
// them.
ClassKey::~ClassKey() { wipe_secret(bytes.data(), bytes.size()); }

// Walks a flat list of records, each a 4-byte tag, a 4-byte big-endian length and the value. For
// example ITER, 00 00 00 04, 00 00 27 10 sets 10000 iterations. Unknown tags are skipped, and
// fewer than 8 trailing bytes are ignored.
std::expected<Keybag, std::string> parse_keybag(std::span<const std::uint8_t> data) {
  Keybag keybag;
  bool seen_keybag_uuid = false;
  std::optional<KeybagEntry> open_entry;
  std::size_t position = 0;

  const auto integer = [](std::span<const std::uint8_t> value) -> std::expected<std::uint32_t, std::string> {
    if (value.size() != 4) return std::unexpected(std::string("keybag: malformed 4-byte integer"));
    return read_be32(value.data());
  };

  // The position never passes the end, because each length is checked against what remains before
  // it is added; the unsigned subtraction therefore can't wrap.
  while (data.size() - position >= 8) {
    const std::string_view tag(reinterpret_cast<const char*>(data.data() + position), 4);
    const std::uint32_t length = read_be32(data.data() + position + 4);
    position += 8;
    if (length > data.size() - position) return std::unexpected(std::string("keybag: truncated TLV"));
    const auto value = data.subspan(position, length);
    position += length;

    if (tag == "UUID") {
      // The first UUID belongs to the keybag itself. Each later one closes the entry being filled
      // and opens the next, so three UUIDs give two entries. Class, wrap and key records seen
      // before the second UUID are ignored, as no entry is open yet.
      if (!seen_keybag_uuid) {
        seen_keybag_uuid = true;
      } else {
        if (open_entry) keybag.entries.push_back(std::move(*open_entry));
        open_entry.emplace();
      }
    } else if (tag == "CLAS" && open_entry) {
      auto number = integer(value);
      if (!number) return std::unexpected(number.error());
      open_entry->protection_class = *number;
    } else if (tag == "WRAP" && open_entry) {
      auto number = integer(value);
      if (!number) return std::unexpected(number.error());
      open_entry->wrap_flags = *number;
    } else if (tag == "WPKY" && open_entry) {
      open_entry->wrapped_key.assign(value.begin(), value.end());
    } else if (tag == "SALT") {
      keybag.salt.assign(value.begin(), value.end());
    } else if (tag == "ITER") {
      auto number = integer(value);
      if (!number) return std::unexpected(number.error());
      keybag.iterations = *number;
    } else if (tag == "DPSL") {
      keybag.dp_salt = std::vector<std::uint8_t>(value.begin(), value.end());
    } else if (tag == "DPIC") {
      auto number = integer(value);
      if (!number) return std::unexpected(number.error());
      keybag.dp_iterations = *number;
    }
  }
  // No further UUID follows the last entry, so it has to be stored here or its key would be lost.
  if (open_entry) keybag.entries.push_back(std::move(*open_entry));
  return keybag;
}

std::expected<ClassKeys, std::string> unlock_keybag(const Keybag& keybag, std::string_view password) {
  if (keybag.salt.empty() || !keybag.iterations || *keybag.iterations == 0) {
    return std::unexpected(std::string("keybag: missing SALT/ITER"));
  }
  const bool two_rounds = keybag.dp_salt && keybag.dp_iterations;
  // The counts come from the backup's own file, so they are bounded before any derivation; an
  // enormous value would otherwise keep the thread busy for as long as it asks.
  if (*keybag.iterations > max_sha1_iterations) {
    return std::unexpected(fmt::format("keybag: ITER {} is beyond any phone's iteration count (at most {})",
                                       *keybag.iterations, max_sha1_iterations));
  }
  if (two_rounds && *keybag.dp_iterations > max_sha256_iterations) {
    return std::unexpected(fmt::format("keybag: DPIC {} is beyond any phone's iteration count (at most {})",
                                       *keybag.dp_iterations, max_sha256_iterations));
  }
  // Checked before the derivation: without AES instructions its minutes of work would be wasted.
  if (auto ok = require_aes_instructions(); !ok) return std::unexpected(ok.error());

  const std::span<const std::uint8_t> password_bytes(reinterpret_cast<const std::uint8_t*>(password.data()),
                                                     password.size());
  std::array<std::uint8_t, 32> key{};
  WipeOnExit wipe_key(key);
  // When both DPSL and DPIC are present, the password goes through PBKDF2 with SHA-256 first, and
  // the 32 bytes it yields serve as the password of the SHA-1 round. Without them the SHA-1 round
  // takes the password directly. The order and both salts matter, since any change gives a
  // different key.
  if (two_rounds) {
    std::array<std::uint8_t, 32> first_round{};
    WipeOnExit wipe_first_round(first_round);
    crypto_hot::pbkdf2_hmac_sha256(password_bytes, *keybag.dp_salt, *keybag.dp_iterations, first_round);
    crypto_hot::pbkdf2_hmac_sha1(first_round, keybag.salt, *keybag.iterations, key);
  } else {
    crypto_hot::pbkdf2_hmac_sha1(password_bytes, keybag.salt, *keybag.iterations, key);
  }

  ClassKeys keys;
  for (const auto& entry : keybag.entries) {
    if ((entry.wrap_flags & wrapped_with_password_key) == 0 || entry.wrapped_key.empty()) continue;
    auto unwrapped = key_unwrap(key, entry.wrapped_key);
    // A single entry that fails to unwrap fails the whole unlock, so callers never get a partial
    // map.
    if (!unwrapped) return std::unexpected(unwrapped.error());
    WipeOnExit wipe_unwrapped(*unwrapped);
    if (unwrapped->size() != 32) return std::unexpected(std::string("keybag: class key isn't 32 bytes"));
    // ClassKey copies the bytes before the guard wipes the unwrapped buffer. If two entries name
    // the same class, the later one wins.
    keys.insert_or_assign(entry.protection_class, ClassKey(std::span<const std::uint8_t, 32>(unwrapped->data(), 32)));
  }
  if (keys.empty()) return std::unexpected(std::string("keybag: no passcode-wrapped class keys found"));
  return keys;
}

std::expected<ClassKeys, std::string> load_keybag(const std::filesystem::path& folder, std::string_view password) {
  auto manifest = PlistDocument::read_file(folder / "Manifest.plist");
  if (!manifest) return std::unexpected("Unable to read Manifest.plist: " + manifest.error());
  const auto root = manifest->root();
  const auto keybag_data = root.is_dict() ? root.get("BackupKeyBag").data() : std::nullopt;
  if (!keybag_data) return std::unexpected(std::string("This backup has no keybag. Is it actually encrypted?"));
  auto keybag = parse_keybag(*keybag_data);
  if (!keybag) return std::unexpected(keybag.error());
  return unlock_keybag(*keybag, password);
}

// The blob is a 4-byte class number followed by the wrapped key. A blob starting 03 00 00 00
// selects the key of class 3, which then unwraps everything after those four bytes. A class that
// wasn't unlocked is an error naming its number.
std::expected<ClassKey, std::string> unwrap_wrapped_key(const ClassKeys& keys, std::span<const std::uint8_t> blob) {
  if (blob.size() < 4) return std::unexpected(std::string("wrapped key: too short"));
  const std::uint32_t protection_class = read_le32(blob.data());
  const auto found = keys.find(protection_class);
  if (found == keys.end()) {
    return std::unexpected(fmt::format("no unlocked key for protection class {}", protection_class));
  }
  auto unwrapped = key_unwrap(found->second.bytes, blob.subspan(4));
  if (!unwrapped) return std::unexpected(unwrapped.error());
  WipeOnExit wipe_unwrapped(*unwrapped);
  if (unwrapped->size() != 32) return std::unexpected(std::string("wrapped key: unwrapped key isn't 32 bytes"));
  return ClassKey(std::span<const std::uint8_t, 32>(unwrapped->data(), 32));
}

}  // namespace vlm::backup
