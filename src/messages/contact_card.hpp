#pragma once
// One person of the address book: the full card with labelled values and assembled postal
// addresses, and the picture as a data URL.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/open_backup.hpp"
#include "util/json.hpp"

namespace vlm::messages {

struct LabeledValue {
  std::optional<std::string> label;
  std::string value;

  bool operator==(const LabeledValue&) const = default;
};

struct ContactDetail {
  std::int64_t id = 0;
  std::string display_name;  // full_name of First and Last; not trimmed
  std::optional<std::string> organization;
  std::optional<std::string> job_title;
  std::optional<std::string> nickname;
  std::optional<std::string> birthday;  // as stored
  std::optional<std::string> note;
  std::vector<LabeledValue> phones;
  std::vector<LabeledValue> emails;
  std::vector<LabeledValue> addresses;
  std::vector<LabeledValue> other;

  bool operator==(const ContactDetail&) const = default;
};

void to_json(Json& json, const LabeledValue& value);
void to_json(Json& json, const ContactDetail& detail);

// Built-in labels are stored as "_$!<Mobile>!$_": the word between the markers, trimmed; a blank
// label is none.
std::optional<std::string> clean_label(const std::optional<std::string>& label);

// True for "us", "usa", "u.s.a" and "united states" in any letter case (not trimmed here).
bool is_us_country(std::string_view text);

// ABMultiValueEntry key numbers of a postal address.
enum class AddressPart : std::int64_t {
  street = 1,
  postal_code = 2,
  city = 3,
  country_code = 4,
  state = 5,
  country = 6
};

// The address as lines (street; city, state and code; country), or none when no part is usable.
std::optional<std::string> format_postal_address(const std::vector<std::pair<std::int64_t, std::string>>& entries);

std::expected<ContactDetail, std::string> load_contact_detail(const backup::OpenBackup& backup, std::int64_t person_id);

// PNG by its signature, JPEG otherwise.
std::string avatar_data_url(std::span<const std::uint8_t> bytes);

// The person's first picture, or none when it has none or the pictures cannot be read.
std::optional<std::string> load_contact_avatar(const backup::OpenBackup& backup, std::int64_t person_id);

}  // namespace vlm::messages
