#include "messages/contact_card.hpp"

#include <algorithm>
#include <array>

#include "messages/backup_databases.hpp"
#include "messages/contacts.hpp"
#include "messages/sql_columns.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"

namespace vlm::messages {

namespace {

constexpr std::string_view label_open = "_$!<";
constexpr std::string_view label_close = ">!$_";

struct ValueRow {
  std::int64_t id;
  std::int64_t property;
  std::optional<std::string> label;
  std::optional<std::string> value;
};

std::optional<std::string> part(const std::vector<std::pair<std::int64_t, std::string>>& entries, AddressPart key) {
  for (const auto& [entry_key, value] : entries) {
    if (entry_key != static_cast<std::int64_t>(key)) continue;
    // Only the first entry of a key counts, even when it is blank.
    const auto trimmed = util::trim(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::expected<std::vector<std::pair<std::int64_t, std::string>>, std::string> address_entries(
    util::SqliteStatement& statement, std::int64_t value_id) {
  statement.reset();
  if (auto bound = statement.bind_int64(1, value_id); !bound) return std::unexpected(bound.error());
  std::vector<std::pair<std::int64_t, std::string>> entries;
  while (true) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto key = read_integer(statement, 0);
    if (!key) return std::unexpected(key.error());
    auto value = read_text(statement, 1);
    if (!value) return std::unexpected(value.error());
    entries.emplace_back(*key, std::move(*value));
  }
  return entries;
}

}  // namespace

void to_json(Json& json, const LabeledValue& value) { json = Json{{"label", value.label}, {"value", value.value}}; }

void to_json(Json& json, const ContactDetail& detail) {
  json = Json{{"id", detail.id},
              {"display_name", detail.display_name},
              {"organization", detail.organization},
              {"job_title", detail.job_title},
              {"nickname", detail.nickname},
              {"birthday", detail.birthday},
              {"note", detail.note},
              {"phones", detail.phones},
              {"emails", detail.emails},
              {"addresses", detail.addresses},
              {"other", detail.other}};
}

std::optional<std::string> clean_label(const std::optional<std::string>& label) {
  if (!label) return std::nullopt;
  std::string_view text(*label);
  if (text.size() >= label_open.size() + label_close.size() && text.starts_with(label_open) &&
      text.ends_with(label_close)) {
    text = text.substr(label_open.size(), text.size() - label_open.size() - label_close.size());
  }
  text = util::trim(text);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

bool is_us_country(std::string_view text) {
  const std::string lower = util::ascii_lowercase(text);
  return lower == "us" || lower == "usa" || lower == "u.s.a" || lower == "united states";
}

std::optional<std::string> format_postal_address(const std::vector<std::pair<std::int64_t, std::string>>& entries) {
  const auto street = part(entries, AddressPart::street);
  const auto city = part(entries, AddressPart::city);
  const auto postal_code = part(entries, AddressPart::postal_code);
  const auto country = part(entries, AddressPart::country);
  const auto country_code = part(entries, AddressPart::country_code);
  auto state = part(entries, AddressPart::state);
  if (state && state->size() == 2 && is_ascii_letter((*state)[0]) && is_ascii_letter((*state)[1])) {
    state = ascii_upper(*state);
  }

  std::optional<std::string> country_line;
  if (country) {
    country_line =
        is_us_country(*country) || (country_code && is_us_country(*country_code)) ? "United States" : *country;
  } else if (country_code) {
    country_line = is_us_country(*country_code) ? "United States" : ascii_upper(*country_code);
  }

  std::string region;
  if (state) region = *state;
  if (postal_code) region += (region.empty() ? "" : " ") + *postal_code;

  std::vector<std::string> lines;
  if (street) lines.push_back(*street);
  if (city) {
    lines.push_back(region.empty() ? *city : *city + ", " + region);
  } else if (!region.empty()) {
    lines.push_back(region);
  }
  if (country_line) lines.push_back(*country_line);
  if (lines.empty()) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

std::expected<ContactDetail, std::string> load_contact_detail(const backup::OpenBackup& backup,
                                                              std::int64_t person_id) {
  auto connection = open_contacts_db(backup);
  if (!connection) return std::unexpected(connection.error());

  auto person = connection->prepare(
      "SELECT First, Last, Organization, JobTitle, Nickname, Birthday, Note FROM ABPerson WHERE ROWID = ?1");
  if (!person) return std::unexpected(person.error());
  if (auto bound = person->bind_int64(1, person_id); !bound) return std::unexpected(bound.error());
  auto found = person->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(std::string("Query returned no rows"));
  std::array<std::optional<std::string>, 7> fields;
  for (int column = 0; column < 7; ++column) {
    auto field = read_optional_text(*person, column);
    if (!field) return std::unexpected(field.error());
    fields[static_cast<std::size_t>(column)] = std::move(*field);
  }

  ContactDetail detail;
  detail.id = person_id;
  const auto& [first, last, organization, job_title, nickname, birthday, note] = fields;
  detail.display_name = full_name(first, last);
  // A card without a name reads as the conversation list names it: by its company, then its nickname.
  if (util::trim(detail.display_name).empty()) {
    if (auto named = person_display_name(person_id, first, last, organization, nickname)) {
      detail.display_name = std::move(named->second);
    }
  }
  detail.organization = organization;
  detail.job_title = job_title;
  detail.nickname = nickname;
  detail.birthday = birthday;
  detail.note = note;

  auto values = connection->prepare(
      "SELECT mv.ROWID, mv.property, l.value, mv.value\n             FROM ABMultiValue mv\n             LEFT JOIN "
      "ABMultiValueLabel l ON l.ROWID = mv.label\n             WHERE mv.record_id = ?1");
  if (!values) return std::unexpected(values.error());
  if (auto bound = values->bind_int64(1, person_id); !bound) return std::unexpected(bound.error());
  std::vector<ValueRow> rows;
  while (true) {
    auto row = values->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = read_integer(*values, 0);
    if (!id) return std::unexpected(id.error());
    auto property = read_integer(*values, 1);
    if (!property) return std::unexpected(property.error());
    auto label = read_optional_text(*values, 2);
    if (!label) return std::unexpected(label.error());
    auto value = read_optional_text(*values, 3);
    if (!value) return std::unexpected(value.error());
    rows.push_back({*id, *property, std::move(*label), std::move(*value)});
  }

  auto entries = connection->prepare("SELECT key, value FROM ABMultiValueEntry WHERE parent_id = ?1");
  if (!entries) return std::unexpected(entries.error());
  for (auto& row : rows) {
    auto label = clean_label(row.label);
    if (row.property == address_property) {
      auto parts = address_entries(*entries, row.id);
      if (!parts) return std::unexpected(parts.error());
      if (auto address = format_postal_address(*parts))
        detail.addresses.push_back({std::move(label), std::move(*address)});
      continue;
    }
    if (!row.value || util::trim(*row.value).empty()) continue;
    auto& list = row.property == phone_property   ? detail.phones
                 : row.property == email_property ? detail.emails
                                                  : detail.other;
    list.push_back({std::move(label), std::move(*row.value)});
  }
  return detail;
}

std::string avatar_data_url(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t png_signature[] = {0x89, 0x50, 0x4E, 0x47};
  const bool png = bytes.size() >= 4 && std::equal(std::begin(png_signature), std::end(png_signature), bytes.begin());
  return util::data_url(png ? "image/png" : "image/jpeg",
                        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> load_contact_avatar(const backup::OpenBackup& backup, std::int64_t person_id) {
  auto connection = open_contact_images_db(backup);
  if (!connection) return std::nullopt;
  auto statement = connection->prepare("SELECT data FROM ABThumbnailImage WHERE record_id = ?1");
  if (!statement || !statement->bind_int64(1, person_id)) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  auto data = statement->blob_if_blob(0);
  if (!data) return std::nullopt;
  return avatar_data_url(*data);
}

}  // namespace vlm::messages
