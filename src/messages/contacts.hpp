#pragma once
// Names for handles: the address book's people indexed by their phone numbers (as E.164, read in
// the region of the handle they are compared to) and by e-mail addresses, and every handle of
// sms.db looked up in that index.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "backup/open_backup.hpp"
#include "util/json.hpp"

namespace vlm::messages {

inline constexpr std::int64_t phone_property = 3;
inline constexpr std::int64_t email_property = 4;
inline constexpr std::int64_t address_property = 5;

struct ContactSummary {
  std::int64_t id = 0;  // ABPerson.ROWID, the contactId of the card commands
  std::string display_name;

  bool operator==(const ContactSummary&) const = default;
};

void to_json(Json& json, const ContactSummary& summary);

// Handle text exactly as stored -> the person it matched. Only matched handles are present.
using ContactMap = std::unordered_map<std::string, ContactSummary>;

// The characters 0 to 9 of the text, in order.
std::string ascii_digits(std::string_view text);

// ascii_digits, with an 11-digit result that begins with 1 cut to its last 10 digits.
std::string normalize_phone(std::string_view text);

// First and Last, those present, joined with one space; when that is empty or blank, the
// organisation, then the nickname, as a phone names such a card; none when all are blank.
std::optional<std::pair<std::int64_t, std::string>> person_display_name(
    std::int64_t id, const std::optional<std::string>& first, const std::optional<std::string>& last,
    const std::optional<std::string>& organization = std::nullopt,
    const std::optional<std::string>& nickname = std::nullopt);

// The E.164 form ("+447700900123") of a phone number written as people write it, national forms
// read in `region` (ISO 3166 letters, any case; empty or unknown: only numbers written with their
// country code are read); none when it reads as no number.
std::optional<std::string> e164_phone(std::string_view number, std::string_view region);

// The key of an e-mail address: trimmed of Unicode white space, then lower-cased.
std::string email_key(std::string_view address);

// A backup without an address book gives an empty map.
std::expected<ContactMap, std::string> load_contact_map(const backup::OpenBackup& backup);

// The map as the page gets it: an object keyed by handle text.
Json contact_map_json(const ContactMap& map);

// The same object as compact JSON text, written directly: the bytes of to_compact_json of
// contact_map_json(map).
std::string contact_map_text(const ContactMap& map);

}  // namespace vlm::messages
