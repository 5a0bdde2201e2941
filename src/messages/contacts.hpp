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

// The decimal digits of the text, those of every script as ASCII 0 to 9, in order.
std::string ascii_digits(std::string_view text);

// The digits by which a phone number written in `region` is compared when the number library reads
// it as no number of its own: ascii_digits, with an 11-digit result that begins with 1 cut to its
// last 10 digits where that 1 is the North American country code (a region of that plan, a number
// written with +1, or no region known).
std::string normalize_phone(std::string_view text, std::string_view region = {});

// First and Last, those present, as the phone shows them: joined with one space, or family name
// first with no space when the name is written in Han, Kana or Hangul (山田太郎).
std::string full_name(const std::optional<std::string>& first, const std::optional<std::string>& last);

// full_name; when that is empty or blank, the organisation, then the nickname, as a phone names
// such a card; none when all are blank.
std::optional<std::pair<std::int64_t, std::string>> person_display_name(
    std::int64_t id, const std::optional<std::string>& first, const std::optional<std::string>& last,
    const std::optional<std::string>& organization = std::nullopt,
    const std::optional<std::string>& nickname = std::nullopt);

// The E.164 form ("+447700900123") of a phone number written as people write it, national forms
// and the region's exit codes read in `region` (ISO 3166 letters, any case; empty or unknown: only
// numbers written with their country code are read), digits of any script; none when it reads as
// no number. A text that begins with 00 and is no valid number of the region reads as 00 followed
// by a country code, as most of the world dials abroad.
std::optional<std::string> e164_phone(std::string_view number, std::string_view region);

struct PhoneReading {
  std::string e164;
  bool valid = false;  // a number the library knows to be assigned in its country's plan
};

// e164_phone, with whether the number is valid.
std::optional<PhoneReading> read_phone(std::string_view number, std::string_view region);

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
