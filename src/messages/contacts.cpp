#include "messages/contacts.hpp"

#include <vector>

#include "messages/backup_databases.hpp"
#include "messages/sql_columns.hpp"
#include "util/json_writer.hpp"
#include "util/text.hpp"
#include "util/unicode_text.hpp"

namespace vlm::messages {

namespace {

constexpr std::size_t shortest_phone_key = 7;

struct NamedPerson {
  std::int64_t id;
  std::string name;
};

using KeyTable = std::unordered_map<std::string, NamedPerson>;

// Persons with a display name, in query order. A row that does not read, or a failure while
// stepping, ends nothing but that row or the list.
std::expected<std::vector<NamedPerson>, std::string> named_persons(const util::SqliteConnection& connection) {
  auto statement = connection.prepare("SELECT ROWID, First, Last FROM ABPerson");
  if (!statement) return std::unexpected(statement.error());
  std::vector<NamedPerson> persons;
  while (true) {
    auto row = statement->step();
    if (!row || !*row) break;
    auto id = read_integer(*statement, 0);
    auto first = read_optional_text(*statement, 1);
    auto last = read_optional_text(*statement, 2);
    if (!id || !first || !last) continue;
    if (auto named = person_display_name(*id, *first, *last))
      persons.push_back({named->first, std::move(named->second)});
  }
  return persons;
}

std::expected<void, std::string> index_values(const util::SqliteConnection& connection,
                                              const std::vector<NamedPerson>& persons, KeyTable& phones,
                                              KeyTable& emails) {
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
        std::string key = normalize_phone(**value);
        if (key.size() >= shortest_phone_key) phones.insert_or_assign(std::move(key), person);
      } else if (*property == email_property) {
        emails.insert_or_assign(email_key(**value), person);
      }
    }
  }
  return {};
}

}  // namespace

void to_json(Json& json, const ContactSummary& summary) {
  json = Json{{"id", summary.id}, {"display_name", summary.display_name}};
}

std::string ascii_digits(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return digits;
}

std::string normalize_phone(std::string_view text) {
  std::string digits = ascii_digits(text);
  if (digits.size() == 11 && digits.front() == '1') digits.erase(0, 1);
  return digits;
}

std::optional<std::pair<std::int64_t, std::string>> person_display_name(std::int64_t id,
                                                                        const std::optional<std::string>& first,
                                                                        const std::optional<std::string>& last) {
  std::string name;
  if (first) name = *first;
  if (last) {
    if (first) name += ' ';
    name += *last;
  }
  if (util::trim(name).empty()) return std::nullopt;
  return std::pair{id, std::move(name)};
}

std::string email_key(std::string_view address) { return util::unicode_lowercase(util::trim(address)); }

std::expected<ContactMap, std::string> load_contact_map(const backup::OpenBackup& backup) {
  auto address_book = open_contacts_db(backup);
  if (!address_book) return ContactMap{};  // no address book: nobody to name, and no failure

  auto persons = named_persons(*address_book);
  if (!persons) return std::unexpected(persons.error());
  KeyTable phones;
  KeyTable emails;
  if (auto indexed = index_values(*address_book, *persons, phones, emails); !indexed) {
    return std::unexpected(indexed.error());
  }

  auto messages = open_message_db(backup);
  if (!messages) return std::unexpected(messages.error());
  auto handles = messages->prepare("SELECT id FROM handle");
  if (!handles) return std::unexpected(handles.error());
  ContactMap map;
  while (true) {
    auto row = handles->step();
    if (!row || !*row) break;
    auto handle = read_text(*handles, 0);
    if (!handle) continue;
    const NamedPerson* match = nullptr;
    if (const std::string key = normalize_phone(*handle); key.size() >= shortest_phone_key) {
      if (const auto found = phones.find(key); found != phones.end()) match = &found->second;
    }
    if (match == nullptr) {
      if (const auto found = emails.find(email_key(*handle)); found != emails.end()) match = &found->second;
    }
    if (match != nullptr) map.insert_or_assign(*handle, ContactSummary{match->id, match->name});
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
