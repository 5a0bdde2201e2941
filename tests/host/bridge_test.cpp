// The bridge's reply text: envelopes and the ASCII form of JSON text that crosses into the page.
#include "gtk_host/bridge.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/json.hpp"

namespace vlm::gtk_host {
namespace {

struct AsciiCase {
  std::string input;
  std::string expected;
};

TEST(AsciiJsonText, EscapesEveryCharacterBeyondAscii) {
  const AsciiCase cases[] = {
      // unchanged
      {R"({"ok":true,"value":"plain \"text\" \\ \u0001"})", R"({"ok":true,"value":"plain \"text\" \\ \u0001"})"},
      {"", ""},
      // two, three and four bytes
      {"\"caf\xC3\xA9\"", R"("caf\u00e9")"},
      {"\"\xE2\x82\xAC \xE4\xBD\xA0\xE5\xA5\xBD\"", R"("\u20ac \u4f60\u597d")"},
      {"\"\xF0\x9F\x98\x80!\"", R"("\ud83d\ude00!")"},
      {"\"\xF4\x8F\xBF\xBF\"", R"("\udbff\udfff")"},
      // ill-formed: a stray continuation byte, a truncated sequence, an overlong form, a surrogate
      {"\"a\x80z\"", R"("a\ufffdz")"},
      {"\"\xE4\xBD\"", R"("\ufffd\ufffd")"},
      {"\"\xC0\xAF\"", R"("\ufffd\ufffd")"},
      {"\"\xED\xA0\x80\"", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(ascii_json_text(row.input), row.expected);
  }
}

TEST(AsciiJsonText, KeepsEveryValue) {
  const std::string text =
      "{\"ok\":true,\"value\":[{\"text\":\"Z\xC3\xBCrich \xF0\x9F\x8E\x89 \xE6\x9D\xB1\xE4\xBA\xAC\",\"n\":-1.5},"
      "\"\\u00e9 already escaped\",null]}";
  const std::string ascii = ascii_json_text(text);
  for (const char c : ascii) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  const auto original = util::parse_json(text);
  const auto escaped = util::parse_json(ascii);
  ASSERT_TRUE(original.has_value());
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(*original, *escaped);
}

TEST(Envelope, WrapsTheAnswerTextInPlace) {
  EXPECT_EQ(envelope_of({true, "[1,2]"}), R"({"ok":true,"value":[1,2]})");
  EXPECT_EQ(envelope_of({true, ""}), R"({"ok":true,"value":null})");
  EXPECT_EQ(envelope_of(error_answer("No such backup.")), R"({"ok":false,"error":"No such backup."})");
}

}  // namespace
}  // namespace vlm::gtk_host
