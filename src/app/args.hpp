#pragma once
// Decoding of command arguments with the reader's own wording ("invalid type: string \"42\",
// expected i64"), so every command rejects bad input with the same sentences.

#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/command_call.hpp"
#include "util/json.hpp"
#include "util/json_decode.hpp"

namespace vlm::app {

using util::decode_bool;
using util::decode_i64;
using util::decode_text;
using util::decode_u64;
using util::describe_unexpected;
using util::format_float;

std::expected<std::vector<std::string>, std::string> decode_text_list(const Json& value);
std::expected<std::vector<std::int64_t>, std::string> decode_i64_list(const Json& value);

template <typename T>
using Decoder = std::function<std::expected<T, std::string>(const Json&)>;

// The fields of a record given as an object (by snake_case name; others ignored) or as an array of
// the field values in declaration order.
class RecordFields {
 public:
  static std::expected<RecordFields, std::string> read(const Json& value, std::string_view record_name,
                                                       std::initializer_list<std::string_view> fields);

  template <typename T>
  std::expected<T, std::string> required(std::string_view field, const Decoder<T>& decode) const {
    const Json* value = find(field);
    if (value == nullptr) return std::unexpected("missing field `" + std::string(field) + "`");
    return decode(*value);
  }

  template <typename T>
  std::expected<std::optional<T>, std::string> optional(std::string_view field, const Decoder<T>& decode) const {
    const Json* value = find(field);
    if (value == nullptr || value->is_null()) return std::optional<T>();
    auto decoded = decode(*value);
    if (!decoded) return std::unexpected(decoded.error());
    return std::optional<T>(std::move(*decoded));
  }

  // Present with any value (null included).
  bool has(std::string_view field) const { return find(field) != nullptr; }
  const Json* find(std::string_view field) const;

 private:
  std::vector<std::pair<std::string, const Json*>> values_;
};

// Reads the page arguments of one call; every error is the full argument-error sentence.
class ArgReader {
 public:
  explicit ArgReader(const host::CommandCall& call) : call_(call) {}

  template <typename T>
  std::expected<T, std::string> required(std::string_view key, const Decoder<T>& decode) const {
    auto value = lookup(key);
    if (!value) return std::unexpected(value.error());
    if (*value == nullptr)
      return std::unexpected(error(key, "command " + call_.name + " missing required key " + std::string(key)));
    auto decoded = decode(**value);
    if (!decoded) return std::unexpected(error(key, decoded.error()));
    return decoded;
  }

  template <typename T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key, const Decoder<T>& decode) const {
    auto value = lookup(key);
    if (!value) return std::unexpected(value.error());
    if (*value == nullptr || (*value)->is_null()) return std::optional<T>();
    auto decoded = decode(**value);
    if (!decoded) return std::unexpected(error(key, decoded.error()));
    return std::optional<T>(std::move(*decoded));
  }

  std::expected<std::string, std::string> text(std::string_view key) const {
    return required<std::string>(key, decode_text);
  }
  // A file or folder path: text holding no U+0000, where the system would cut the path short.
  std::expected<std::string, std::string> path(std::string_view key) const;
  std::expected<std::int64_t, std::string> integer(std::string_view key) const {
    return required<std::int64_t>(key, decode_i64);
  }
  std::expected<bool, std::string> boolean(std::string_view key) const { return required<bool>(key, decode_bool); }
  std::expected<std::vector<std::string>, std::string> text_list(std::string_view key) const {
    return required<std::vector<std::string>>(key, decode_text_list);
  }
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
    return optional<std::string>(key, decode_text);
  }
  std::expected<std::optional<std::int64_t>, std::string> optional_integer(std::string_view key) const {
    return optional<std::int64_t>(key, decode_i64);
  }

  std::string error(std::string_view key, std::string_view reason) const;

 private:
  // The member for `key` (nullptr when absent), or the bytes-payload error.
  std::expected<const Json*, std::string> lookup(std::string_view key) const;

  const host::CommandCall& call_;
};

}  // namespace vlm::app
