/*
 * Decodes the JSON arguments of a command into typed values and words the reason when one does not
 * fit. ArgReader finds an argument by key and puts the command and key before a decoder's reason,
 * while the list and record readers give the bare reason, leaving that prefix to their caller.
 * Both classes hand out pointers into the caller's JSON instead of copies, so the call and its
 * values must outlive them.
 */
#include "app/args.hpp"

#include <fmt/core.h>

namespace vlm::app {

namespace {

// A sequence whose every item `decode_item` accepts; the first refused item's reason otherwise.
template <typename T>
std::expected<std::vector<T>, std::string> decode_list(const Json& value,
                                                       std::expected<T, std::string> (*decode_item)(const Json&)) {
  // Null is not a sequence and is refused, while an empty array gives an empty list. One refused
  // item discards those already decoded.
  if (!value.is_array()) return std::unexpected(util::invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto decoded = decode_item(item);
    if (!decoded) return std::unexpected(decoded.error());
    out.push_back(std::move(*decoded));
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> decode_text_list(const Json& value) {
  return decode_list(value, decode_text);
}

std::expected<std::vector<std::int64_t>, std::string> decode_i64_list(const Json& value) {
  return decode_list(value, decode_i64);
}

std::expected<RecordFields, std::string> RecordFields::read(const Json& value, std::string_view record_name,
                                                            std::initializer_list<std::string_view> fields) {
  RecordFields out;
  const std::string expected = fmt::format("struct {}", record_name);
  if (value.is_object()) {
    // Absent fields are not recorded here, so they surface later: required() reports them missing
    // and optional() gives an empty value.
    for (const auto field : fields) {
      const auto found = value.find(std::string(field));
      if (found != value.end()) out.values_.emplace_back(std::string(field), &*found);
    }
    return out;
  }
  if (value.is_array()) {
    // Positions carry the meaning in this form, so the length must match exactly. With two fields,
    // [1] fails as too short and [1,2,3] as too long; an unset optional value has to be sent as
    // null.
    if (value.size() < fields.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected {} with {} elements", value.size(), expected, fields.size()));
    }
    if (value.size() > fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    std::size_t index = 0;
    // Stores the address of each element, which stays valid only while the array passed in is
    // alive and unchanged.
    for (const auto field : fields) out.values_.emplace_back(std::string(field), &value[index++]);
    return out;
  }
  return std::unexpected(util::invalid_type(value, expected));
}

const Json* RecordFields::find(std::string_view field) const {
  for (const auto& [name, value] : values_) {
    if (name == field) return value;
  }
  return nullptr;
}

std::expected<std::string, std::string> ArgReader::path(std::string_view key) const {
  auto decoded = text(key);
  // The text is checked after decoding, so a wrong type or a missing key keeps its own error.
  if (decoded && decoded->find('\0') != std::string::npos) {
    return std::unexpected(error(key, "a path may not hold the character U+0000"));
  }
  return decoded;
}

std::string ArgReader::error(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, call_.name, reason);
}

std::expected<const Json*, std::string> ArgReader::lookup(std::string_view key) const {
  // A raw payload has no keys to search. The sentence is built in full here, so callers return it
  // as it is instead of passing it through error() again.
  if (std::holds_alternative<host::RawPayload>(call_.arguments)) {
    return std::unexpected(error(
        key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", call_.name, key)));
  }
  const Json& arguments = std::get<Json>(call_.arguments);
  // Arguments that are not an object count as having no keys: required() then reports the key as
  // missing and optional() gives an empty value.
  if (!arguments.is_object()) return nullptr;
  const auto found = arguments.find(std::string(key));
  if (found == arguments.end()) return nullptr;
  return &*found;
}

}  // namespace vlm::app
