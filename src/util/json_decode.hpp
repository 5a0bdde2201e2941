#pragma once
// Single JSON values decoded with the reader's own wording ("invalid type: string \"42\", expected
// i64"), shared by the command arguments and the files that follow the same reading rule.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace vlm::util {

// What a JSON value is, in the reader's words: "null", "boolean `true`", "integer `5`",
// "floating point `42.0`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const Json& value);

// "invalid type: <what the value is>, expected <expected>".
std::string invalid_type(const Json& value, std::string_view expected);

// Shortest round-trip decimal form of a double, as the reader prints it (42.0, 1e20, 1.5e-7).
std::string format_float(double value);

// The value decoders: the error is the reason text alone.
std::expected<std::string, std::string> decode_text(const Json& value);
std::expected<std::int64_t, std::string> decode_i64(const Json& value);
std::expected<std::uint64_t, std::string> decode_u64(const Json& value);
std::expected<bool, std::string> decode_bool(const Json& value);

}  // namespace vlm::util
