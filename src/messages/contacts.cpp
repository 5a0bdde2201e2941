#include "messages/contacts.hpp"

#include <vector>

#include <phonenumbers/logger.h>
#include <phonenumbers/phonenumberutil.h>

#include "messages/backup_databases.hpp"
#include "messages/sql_columns.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"
#include "util/unicode_text.hpp"

namespace vlm::messages {

namespace {

constexpr std::size_t shortest_phone_key = 7;

std::string ascii_upper_region(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

const i18n::phonenumbers::PhoneNumberUtil& phone_numbers() {
  static i18n::phonenumbers::PhoneNumberUtil* const phones = [] {
    auto* instance = i18n::phonenumbers::PhoneNumberUtil::GetInstance();
    instance->SetLogger(new i18n::phonenumbers::NullLogger());  // it would report every text that is no number
    return instance;
  }();
  return *phones;
}

struct NamedPerson {
  std::int64_t id;
  std::string name;
};

using KeyTable = std::unordered_map<std::string, NamedPerson>;

struct CardPhone {
  const NamedPerson* person;
  std::string value;
};

// What the cards hold, in the order a later entry replaces an earlier one under the same key.
struct CardValues {
  std::vector<CardPhone> phones;  // phone values of 7 digits or more, read anew in each handle's region
  KeyTable short_codes;           // the digits of shorter values, matched only exactly
  KeyTable emails;
};

// Persons with a display name, in query order. A row that does not read, or a failure while
// stepping, ends nothing but that row or the list.
std::expected<std::vector<NamedPerson>, std::string> named_persons(const util::SqliteConnection& connection) {
  // An address book without the organisation columns still names its people by First and Last.
  auto statement = connection.prepare("SELECT ROWID, First, Last, Organization, Nickname FROM ABPerson");
  if (!statement) statement = connection.prepare("SELECT ROWID, First, Last, NULL, NULL FROM ABPerson");
  if (!statement) return std::unexpected(statement.error());
  std::vector<NamedPerson> persons;
  while (true) {
    auto row = statement->step();
    if (!row || !*row) break;
    auto id = read_integer(*statement, 0);
    auto first = read_optional_text(*statement, 1);
    auto last = read_optional_text(*statement, 2);
    auto organization = read_optional_text(*statement, 3);
    auto nickname = read_optional_text(*statement, 4);
    if (!id || !first || !last) continue;
    // A company column that does not read only takes that way of naming away.
    if (auto named = person_display_name(*id, *first, *last, organization.value_or(std::nullopt),
                                         nickname.value_or(std::nullopt))) {
      persons.push_back({named->first, std::move(named->second)});
    }
  }
  return persons;
}

std::expected<void, std::string> index_values(const util::SqliteConnection& connection,
                                              const std::vector<NamedPerson>& persons, CardValues& values) {
  auto statement = connection.prepare("SELECT property, value FROM ABMultiValue WHERE record_id = ?1");
  if (!statement) return std::unexpected(statement.error());
  for (const auto& person : persons) {
    statement->reset();
    if (auto bound = statement->bind_int64(1, person.id); !bound) return std::unexpected(bound.error());
    while (true) {
      auto row = statement->step();
      if (!row || !*row) break;
      auto property = read_integer(*statement, 0);
      auto value = read_optional_text(*statement, 1);
      if (!property || !value || !*value) continue;
      // A later card, or a later value of one card, replaces an earlier one under the same key.
      if (*property == phone_property) {
        std::string digits = ascii_digits(**value);
        if (digits.size() >= shortest_phone_key) {
          values.phones.push_back({&person, std::move(**value)});
        } else if (!digits.empty()) {
          values.short_codes.insert_or_assign(std::move(digits), person);
        }
      } else if (*property == email_property) {
        values.emails.insert_or_assign(email_key(**value), person);
      }
    }
  }
  return {};
}

// A card phone under its digits, with the number the library read it as.
struct DigitEntry {
  NamedPerson person;
  std::optional<PhoneReading> reading;
};

// The card phones of one region: by their E.164 form, and by their digits for the numbers the
// library reads as none it knows.
struct RegionTable {
  KeyTable e164;
  std::unordered_map<std::string, DigitEntry> digits;
};

// The tables of each region the handles are in, made once per region.
class RegionTables {
 public:
  explicit RegionTables(const CardValues& values) : values_(values) {}

  const RegionTable& in(const std::string& region) {
    const auto found = tables_.find(region);
    if (found != tables_.end()) return found->second;
    RegionTable& table = tables_[region];
    for (const auto& phone : values_.phones) {
      auto reading = read_phone(phone.value, region);
      if (reading) table.e164.insert_or_assign(reading->e164, *phone.person);
      table.digits.insert_or_assign(normalize_phone(phone.value, region),
                                    DigitEntry{*phone.person, std::move(reading)});
    }
    return table;
  }

 private:
  const CardValues& values_;
  std::unordered_map<std::string, RegionTable> tables_;
};

struct HandleRow {
  std::string id;
  std::string region;  // handle.country, upper-cased; empty when the row has none
};

// Every handle that reads as text, with its country when sms.db keeps one.
std::expected<std::vector<HandleRow>, std::string> read_handles(const util::SqliteConnection& messages) {
  auto statement = messages.prepare("SELECT id, country FROM handle");
  if (!statement) statement = messages.prepare("SELECT id, NULL FROM handle");
  if (!statement) return std::unexpected(statement.error());
  std::vector<HandleRow> handles;
  while (true) {
    auto row = statement->step();
    if (!row || !*row) break;
    auto id = read_text(*statement, 0);
    if (!id) continue;
    auto country = read_optional_text(*statement, 1);
    std::string region = country && *country ? ascii_upper_region(util::trim(**country)) : std::string();
    handles.push_back({std::move(*id), std::move(region)});
  }
  return handles;
}

// The region a handle without a country is read in: the one most of the device's handles name,
// which is the region the phone itself is in; none when no handle names one.
std::string device_region(const std::vector<HandleRow>& handles) {
  std::unordered_map<std::string, std::size_t> counts;
  for (const auto& handle : handles) {
    if (!handle.region.empty()) ++counts[handle.region];
  }
  std::string best;
  std::size_t most = 0;
  for (const auto& [region, count] : counts) {
    if (count > most || (count == most && region < best)) {
      best = region;
      most = count;
    }
  }
  return best;
}

const NamedPerson* lookup(const KeyTable& table, const std::string& key) {
  const auto found = table.find(key);
  return found == table.end() ? nullptr : &found->second;
}

const NamedPerson* match_handle(const HandleRow& handle, const std::string& fallback_region, const CardValues& values,
                                RegionTables& regions) {
  // An e-mail address is never a phone number, whatever digits it holds.
  if (handle.id.find('@') != std::string::npos) return lookup(values.emails, email_key(handle.id));
  const NamedPerson* match = nullptr;
  const std::string digits = ascii_digits(handle.id);
  if (digits.size() >= shortest_phone_key) {
    const std::string& region = handle.region.empty() ? fallback_region : handle.region;
    const RegionTable& table = regions.in(region);
    const auto reading = read_phone(handle.id, region);
    if (reading) match = lookup(table.e164, reading->e164);
    // The same digits still name the same number (a US number with or without its 1, a card in
    // another region's form with the country code the handle has), unless the library reads the
    // two as different numbers of their plans: a Chinese 150… is no American +1 501….
    // A +1 handle is tried with its 1 too: a card may carry it where that region keeps it.
    for (const auto& key : {normalize_phone(handle.id, region), digits}) {
      if (match != nullptr) break;
      const auto found = table.digits.find(key);
      if (found == table.digits.end()) continue;
      const auto& card = found->second.reading;
      const bool different = reading && reading->valid && card && card->valid && card->e164 != reading->e164;
      if (!different) match = &found->second.person;
    }
  } else if (!digits.empty()) {
    // A short code is one carrier's service: only the same digits name it.
    match = lookup(values.short_codes, digits);
  }
  if (match == nullptr) match = lookup(values.emails, email_key(handle.id));
  return match;
}

}  // namespace

void to_json(Json& json, const ContactSummary& summary) {
  json = Json{{"id", summary.id}, {"display_name", summary.display_name}};
}

std::string ascii_digits(std::string_view text) {
  std::string digits;
  for (const char c : util::with_ascii_digits(text)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

std::string normalize_phone(std::string_view text, std::string_view region) {
  std::string digits = ascii_digits(text);
  if (digits.size() != 11 || digits.front() != '1') return digits;
  const bool written_with_plus = util::trim(text).starts_with('+');
  if (region.empty() || written_with_plus || phone_numbers().GetCountryCodeForRegion(ascii_upper_region(region)) == 1) {
    digits.erase(0, 1);
  }
  return digits;
}

std::string full_name(const std::optional<std::string>& first, const std::optional<std::string>& last) {
  if (first && last && util::is_east_asian_name(*first + *last)) return *last + *first;
  std::string name;
  if (first) name = *first;
  if (last) {
    if (first) name += ' ';
    name += *last;
  }
  return name;
}

std::optional<std::pair<std::int64_t, std::string>> person_display_name(std::int64_t id,
                                                                        const std::optional<std::string>& first,
                                                                        const std::optional<std::string>& last,
                                                                        const std::optional<std::string>& organization,
                                                                        const std::optional<std::string>& nickname) {
  std::string name = full_name(first, last);
  if (!util::trim(name).empty()) return std::pair{id, std::move(name)};
  for (const auto* other : {&organization, &nickname}) {
    if (*other && !util::trim(**other).empty()) return std::pair{id, **other};
  }
  return std::nullopt;
}

std::optional<PhoneReading> read_phone(std::string_view number, std::string_view region) {
  using i18n::phonenumbers::PhoneNumber;
  using i18n::phonenumbers::PhoneNumberUtil;
  const PhoneNumberUtil& phones = phone_numbers();
  const std::string text = util::with_ascii_digits(number);
  const std::string code = region.empty() ? std::string("ZZ") : ascii_upper_region(region);
  const auto parse = [&](const std::string& written, const std::string& in) -> std::optional<PhoneReading> {
    PhoneNumber parsed;
    if (phones.Parse(written, in, &parsed) != PhoneNumberUtil::NO_PARSING_ERROR) return std::nullopt;
    PhoneReading reading;
    phones.Format(parsed, PhoneNumberUtil::E164, &reading.e164);
    reading.valid = phones.IsValidNumber(parsed);
    return reading;
  };
  auto reading = parse(text, code);
  if (reading && reading->valid) return reading;
  // Brazil's exit codes are 00 and a carrier's two digits, so "0055 11 …" reads there as the
  // carrier 55 dialling +1; people mean Brazil's +55, as 00 means abroad in most of the world.
  const std::string_view written = util::trim(text);
  if (written.starts_with("00")) {
    auto abroad = parse("+" + std::string(written.substr(2)), "ZZ");
    if (abroad && abroad->valid) return abroad;
  }
  return reading;
}

std::optional<std::string> e164_phone(std::string_view number, std::string_view region) {
  auto reading = read_phone(number, region);
  if (!reading) return std::nullopt;
  return std::move(reading->e164);
}

std::string email_key(std::string_view address) { return util::unicode_lowercase(util::trim(address)); }

std::expected<ContactMap, std::string> load_contact_map(const backup::OpenBackup& backup) {
  auto address_book = open_contacts_db(backup);
  if (!address_book) return ContactMap{};  // no address book: nobody to name, and no failure

  auto persons = named_persons(*address_book);
  if (!persons) return std::unexpected(persons.error());
  CardValues values;
  if (auto indexed = index_values(*address_book, *persons, values); !indexed) {
    return std::unexpected(indexed.error());
  }

  auto messages = open_message_db(backup);
  if (!messages) return std::unexpected(messages.error());
  auto handles = read_handles(*messages);
  if (!handles) return std::unexpected(handles.error());
  const std::string fallback_region = device_region(*handles);
  RegionTables regions(values);
  ContactMap map;
  for (const auto& handle : *handles) {
    if (const auto* match = match_handle(handle, fallback_region, values, regions)) {
      map.insert_or_assign(handle.id, ContactSummary{match->id, match->name});
    }
  }
  return map;
}

std::string contact_map_text(const ContactMap& map) {
  std::string out;
  out.reserve(2 + 80 * map.size());
  util::JsonWriter json(out);
  json.raw('{');
  bool first = true;
  for (const auto& [handle, summary] : map) {
    if (!first) json.raw(',');
    first = false;
    json.string(handle);
    json.raw(":{\"id\":");
    json.integer(summary.id);
    json.raw(",\"display_name\":");
    json.string(summary.display_name);
    json.raw('}');
  }
  json.raw('}');
  return out;
}

Json contact_map_json(const ContactMap& map) {
  Json object = Json::object();
  for (const auto& [handle, summary] : map) object[handle] = summary;
  return object;
}

}  // namespace vlm::messages
