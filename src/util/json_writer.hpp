#pragma once
// Compact JSON text written straight into a string, for answers too large to build as a document
// first. What it writes is byte for byte what to_compact_json writes for the same values: keys and
// punctuation are the caller's literals, strings are escaped as the library escapes them, and a
// string with ill-formed UTF-8 is handed to the library so that its bytes are replaced the same way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlm::util {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  // Text that is already JSON: punctuation, keys, literals.
  void raw(std::string_view text) { out_.append(text); }
  void raw(char c) { out_.push_back(c); }
  void null() { raw("null"); }
  void boolean(bool value) { raw(value ? std::string_view("true") : std::string_view("false")); }
  void integer(std::int64_t value);
  void string(std::string_view text);

  void integer_or_null(const std::optional<std::int64_t>& value) {
    if (value) {
      integer(*value);
    } else {
      null();
    }
  }
  void string_or_null(const std::optional<std::string>& value) {
    if (value) {
      string(*value);
    } else {
      null();
    }
  }

 private:
  std::string& out_;
};

}  // namespace vlm::util
