/*
 * Converts an archive's record between JSON and ArchiveInfo, and cleans up the device name shown
 * in a listing. Incoming bytes go through parse_archive_info, which bounds the document and
 * refuses a repeated known key, then through archive_info_from_json, which fetches members with
 * FieldReader and converts them with the read_ functions. Errors travel as text in std::expected,
 * and the first one ends the conversion. to_json goes the other way; both text writers reach it by
 * building a Json from the record.
 */
#include "archive/archive_info.hpp"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "util/text.hpp"

namespace vlm::archive {

namespace {

// For example, wrong_type("id", "a string") gives "`id` must be a string".
std::string wrong_type(std::string_view field, std::string_view expected) {
  return fmt::format("`{}` must be {}", field, expected);
}

// Holds only a reference, and the pointers it hands out lead into that object, so the object must
// outlive both.
class FieldReader {
 public:
  explicit FieldReader(const Json& object) : object_(object) {}

  // Null means the key is absent. A key whose value is JSON null still gives a pointer, so callers
  // that accept null have to test for it themselves.
  const Json* find(const char* field) const {
    const auto found = object_.find(field);
    return found == object_.end() ? nullptr : &*found;
  }

  // Checks presence only: a JSON null passes here and is refused afterwards by the read_ function
  // for its type.
  std::expected<const Json*, std::string> required(const char* field) const {
    const Json* value = find(field);
    if (value == nullptr) return std::unexpected(fmt::format("missing field `{}`", field));
    return value;
  }

 private:
  const Json& object_;
};

std::expected<std::string, std::string> read_text(const Json& value, const char* field) {
  if (!value.is_string()) return std::unexpected(wrong_type(field, "a string"));
  return value.get<std::string>();
}

// The unsigned case has to come first, because is_number_integer is true for unsigned values too
// and get would then turn a large one negative. 9223372036854775807 is accepted, while
// 9223372036854775808 is an error. A floating-point value matches neither test and is refused.
std::expected<std::int64_t, std::string> read_i64(const Json& value, const char* field) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(wrong_type(field, "a signed 64-bit integer"));
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(wrong_type(field, "a signed 64-bit integer"));
}

std::expected<std::uint64_t, std::string> read_u64(const Json& value, const char* field) {
  // The reader keeps every non-negative integer unsigned, so a signed one is negative.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return std::unexpected(wrong_type(field, "an unsigned 64-bit integer"));
}

std::expected<bool, std::string> read_bool(const Json& value, const char* field) {
  if (!value.is_boolean()) return std::unexpected(wrong_type(field, "true or false"));
  return value.get<bool>();
}

}  // namespace

// Repairing the UTF-8 first means that a C2 byte below always has a continuation byte (80 to BF)
// after it, so testing the upper bound 9F is enough to spot a C1 character. The bytes "A", 07, "
// ", "B", C2 85 become "A B". Tabs and line breaks are dropped, not turned into spaces.
std::optional<std::string> listed_name(std::string_view raw) {
  const std::string text = util::utf8_lossy(raw);
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7f) continue;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xc2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) <= 0x9f) {
      ++at;
      continue;
    }
    kept += text[at];
  }
  // Trimming comes after the controls are gone, since one at either end would otherwise shield the
  // white space behind it.
  const std::string_view trimmed = util::trim(kept);
  if (trimmed.empty()) return std::nullopt;
  // `trimmed` only views the local `kept`, so the result has to be a copy.
  return std::string(trimmed);
}

// The tables are worked through in order, so with several bad fields the error names the first one
// met here, not the first in the text. `copy_id` is not read back.
std::expected<ArchiveInfo, std::string> archive_info_from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("an archive record must be an object"));
  const FieldReader fields(value);
  ArchiveInfo info;

  // Each table pairs a key with the member it fills. A new stored field needs a row here, a line
  // in to_json and an entry in is_archive_info_field.
  const std::pair<const char*, std::string*> texts[] = {
      {"id", &info.id}, {"udid", &info.udid}, {"timestamp", &info.timestamp}};
  for (const auto& [name, target] : texts) {
    auto found = fields.required(name);
    if (!found) return std::unexpected(found.error());
    auto text = read_text(**found, name);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  const std::pair<const char*, std::int64_t*> signed_numbers[] = {{"created_ms", &info.created_ms},
                                                                  {"message_count", &info.message_count}};
  for (const auto& [name, target] : signed_numbers) {
    auto found = fields.required(name);
    if (!found) return std::unexpected(found.error());
    auto number = read_i64(**found, name);
    if (!number) return std::unexpected(number.error());
    *target = *number;
  }
  const std::pair<const char*, std::optional<std::int64_t>*> counts[] = {
      {"conversation_count", &info.conversation_count}, {"visible_message_count", &info.visible_message_count}};
  for (const auto& [name, target] : counts) {
    const Json* found = fields.find(name);
    // Null counts as absent here because to_json writes null for a count that is not known.
    if (found == nullptr || found->is_null()) continue;
    auto number = read_i64(*found, name);
    if (!number) return std::unexpected(number.error());
    *target = *number;
  }
  const std::pair<const char*, std::uint64_t*> unsigned_numbers[] = {{"file_count", &info.file_count},
                                                                     {"total_bytes", &info.total_bytes}};
  for (const auto& [name, target] : unsigned_numbers) {
    auto found = fields.required(name);
    if (!found) return std::unexpected(found.error());
    auto number = read_u64(**found, name);
    if (!number) return std::unexpected(number.error());
    *target = *number;
  }
  const std::pair<const char*, bool*> flags[] = {{"encrypted", &info.encrypted}, {"connected", &info.connected}};
  for (const auto& [name, target] : flags) {
    const Json* found = fields.find(name);
    // An absent flag keeps its default of false, but a null one is refused by read_bool, unlike
    // the counts above.
    if (found == nullptr) continue;
    auto flag = read_bool(*found, name);
    if (!flag) return std::unexpected(flag.error());
    *target = *flag;
  }
  if (const Json* found = fields.find("location")) {
    auto text = read_text(*found, "location");
    if (!text) return std::unexpected(text.error());
    info.location = std::move(*text);
  }
  // Only the listing writes a name; any other value under that key is no name.
  if (const Json* found = fields.find("device_name"); found != nullptr && found->is_string()) {
    info.device_name = listed_name(found->get_ref<const std::string&>());
  }
  return info;
}

// `device_name` and `copy_id` are not in the list, so the parser treats a repeat of either like
// that of an unknown key.
bool is_archive_info_field(std::string_view key) {
  static constexpr std::string_view fields[] = {"id",
                                                "udid",
                                                "timestamp",
                                                "created_ms",
                                                "message_count",
                                                "conversation_count",
                                                "visible_message_count",
                                                "file_count",
                                                "total_bytes",
                                                "encrypted",
                                                "location",
                                                "connected"};
  return std::ranges::find(fields, key) != std::end(fields);
}

std::expected<ArchiveInfo, std::string> parse_archive_info(std::string_view text) {
  // The record is one flat object of a dozen fields; room is left for members of a later version.
  auto document = util::parse_json(text,
                                   [](std::span<const std::string> path, std::string_view key) {
                                     // An empty path is the outermost object, so an `id` nested
                                     // inside some unknown member may repeat.
                                     return path.empty() && is_archive_info_field(key);
                                   },
                                   {.max_depth = 16, .max_nodes = 100'000});
  if (!document) return std::unexpected(document.error());
  return archive_info_from_json(*document);
}

void to_json(Json& out, const ArchiveInfo& info) {
  // Starting from a fresh object drops whatever `out` held before.
  out = Json::object();
  out["id"] = info.id;
  out["udid"] = info.udid;
  out["timestamp"] = info.timestamp;
  out["created_ms"] = info.created_ms;
  out["message_count"] = info.message_count;
  // An empty optional becomes null, which archive_info_from_json reads back as no count.
  out["conversation_count"] = info.conversation_count;
  out["visible_message_count"] = info.visible_message_count;
  out["file_count"] = info.file_count;
  out["total_bytes"] = info.total_bytes;
  out["encrypted"] = info.encrypted;
  out["location"] = info.location;
  out["connected"] = info.connected;
  // These two are left out when empty, never written as null.
  if (info.device_name) out["device_name"] = *info.device_name;
  if (info.copy_id) out["copy_id"] = *info.copy_id;
}

// Building a Json from the record calls the to_json above, so both text forms carry the same
// members.
std::string to_pretty_json(const ArchiveInfo& info) { return util::to_pretty_json(Json(info)); }

std::string to_compact_json(const ArchiveInfo& info) { return util::to_compact_json(Json(info)); }

}  // namespace vlm::archive
