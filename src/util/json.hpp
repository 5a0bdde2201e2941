#pragma once
// JSON as the application speaks it: objects keep declaration order, optionals write as null.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vlm {
using Json = nlohmann::ordered_json;
}

namespace nlohmann {
template <typename T>
struct adl_serializer<std::optional<T>> {
  template <typename BasicJson>
  static void to_json(BasicJson& j, const std::optional<T>& value) {
    if (value) {
      j = *value;
    } else {
      j = nullptr;
    }
  }
  template <typename BasicJson>
  static void from_json(const BasicJson& j, std::optional<T>& value) {
    if (j.is_null()) {
      value.reset();
    } else {
      value = j.template get<T>();
    }
  }
};
}  // namespace nlohmann

namespace vlm::util {

enum class DuplicateKeys { reject, last_wins };

// How far a document may reach before it is refused. A document costs several times its bytes in
// memory (about 80 for nested arrays), so a reader of a large file sets both from what the
// application itself writes there.
struct JsonLimits {
  std::size_t max_depth = 64;                           // containers within containers, the root counted
  std::uint64_t max_nodes = std::uint64_t{10'000'000};  // values of any kind, containers included
};

// Parses one JSON document: rejects trailing data and ill-formed UTF-8, a document past `limits`,
// and (by default) an object holding the same key twice at any depth. The error is a sentence
// naming what is wrong.
std::expected<Json, std::string> parse_json(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::reject,
                                            const JsonLimits& limits = {});

// Whether `key` names a member of the record read at `path`: the keys leading down to its object,
// "[]" standing for an array element ({"a":[{"k":…}]} gives the path a, [] for k).
using NamedMemberTest = std::function<bool(std::span<const std::string> path, std::string_view key)>;

// As above, but only a named member given twice is an error; any other key may repeat and keeps
// its later value, so a record's unknown members are skipped whatever they hold.
std::expected<Json, std::string> parse_json(std::string_view text, const NamedMemberTest& named,
                                            const JsonLimits& limits = {});

// Compact JSON text; strings are written as UTF-8, ill-formed bytes replaced by U+FFFD.
std::string to_compact_json(const Json& value);

// Pretty JSON with two-space indentation, "key": value members and [] / {} for empty containers.
std::string to_pretty_json(const Json& value);

}  // namespace vlm::util
