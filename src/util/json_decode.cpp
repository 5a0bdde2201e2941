/*
 * Turns single JSON values into C++ values, or into a sentence saying what was found and what was
 * expected. Each decoder tests the stored kind first and does not convert between kinds: a string
 * of digits is no integer, and 42.0 is no i64. Mismatches go through invalid_type, which words the
 * value with describe_unexpected, and that in turn uses debug_quoted for strings and format_float
 * for floats. An integer of the right kind but outside the target's range gets its own "invalid
 * value" text.
 */
#include "util/json_decode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/core.h>

namespace vlm::util {

namespace {

// A string in the reader's debug form: quoted, with \" \\ \n \r \t \0 and \u{..} escapes.
std::string debug_quoted(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, UTF-8 bytes would be negative and pass the c < 0x20 test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

std::string format_float(double value) {
  // NaN and infinities have no exponent part, and std::stoi below would throw on them.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  // Without a precision, to_chars picks the fewest digits that read back to the same double; these
  // fit the buffer easily.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string scientific(buffer, result.ptr);
  std::string sign;
  if (scientific.front() == '-') {
    sign = "-";
    scientific.erase(0, 1);
  }
  const auto e = scientific.find('e');
  std::string digits = scientific.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::stoi(scientific.substr(e + 1));
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // position of the decimal point after the first `point` digits
  std::string out;
  // Whole numbers: 1500 is 1.5e+03, digits 15 and point 4, so two zeros give 1500.0. 1e15 still
  // lands here, while 1e16 has point 17 and keeps its exponent.
  if (length <= point && point <= 16) {
    out = digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
  } else if (0 < point && point <= 16) {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  } else if (-5 < point && point <= 0) {
    // 0.00015 has digits 15 and point -3, giving three zeros after "0."; 1e-6 has point -5 and
    // falls through to 1e-6.
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (length == 1) {
    out = digits + "e" + std::to_string(point - 1);
  } else {
    out = digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(point - 1);
  }
  return sign + out;
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case Json::value_t::string:
      return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "unknown value";
}

std::expected<std::string, std::string> decode_text(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<std::int64_t, std::string> decode_i64(const Json& value) {
  // is_number_integer is also true for unsigned values, so they are excluded here and
  // range-checked below; 9223372036854775808 is refused there instead of wrapping negative.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", unsigned_value));
    }
    return static_cast<std::int64_t>(unsigned_value);
  }
  return std::unexpected(invalid_type(value, "i64"));
}

std::expected<std::uint64_t, std::string> decode_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Unsigned values have already returned, so this one is stored signed: 5 is accepted, -1 is
  // refused.
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value < 0)
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", signed_value));
    return static_cast<std::uint64_t>(signed_value);
  }
  return std::unexpected(invalid_type(value, "u64"));
}

std::expected<bool, std::string> decode_bool(const Json& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

}  // namespace vlm::util
