// Strict JSON reading and the two writers.

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace vlm::util {
namespace {

TEST(ParseJson, RejectsWhatALenientReaderWouldAccept) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"a":1,"b":[1,2]})", true},
      {R"({"a":{"x":1},"b":{"x":2}})", true},  // the same key in two objects is fine
      {R"({"a":1,"a":2})", false},             // duplicate key
      {R"({"o":{"k":1,"k":1}})", false},       // duplicate key, nested
      {R"([{"k":1},{"k":1,"k":2}])", false},   // duplicate key inside an array
      {R"({"a":1} x)", false},                 // trailing data
      {R"({"a":1}{"b":2})", false},            // a second document
      {"\"\xff\"", false},                     // ill-formed UTF-8
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(parse_json(text).has_value(), valid) << text;
  EXPECT_EQ(parse_json(R"({"a":1,"a":2})").error(), "duplicate key `a`");
  EXPECT_TRUE(parse_json(R"({"a":1,"a":2})", DuplicateKeys::last_wins).has_value());
}

TEST(ParseJson, OnlyNamedMembersMayNotRepeat) {
  // A record {"id", "list": [{"n"}]}: those three are named, everything else is not.
  const NamedMemberTest named = [](std::span<const std::string> path, std::string_view key) {
    if (path.empty()) return key == "id" || key == "list";
    return path.size() == 2 && path[0] == "list" && path[1] == "[]" && key == "n";
  };
  struct Case {
    const char* text;
    const char* outcome;  // the error, or the document as read
  };
  const Case cases[] = {
      {R"({"id":1,"id":2})", "duplicate key `id`"},
      {R"({"list":[{"n":1,"n":2}]})", "duplicate key `n`"},
      {R"({"list":[],"list":[]})", "duplicate key `list`"},
      {R"({"id":1,"x":{"a":1,"a":2},"x":3})", R"({"id":1,"x":3})"},  // unknown keys: the later wins
      {R"({"list":[{"n":1,"m":1,"m":2}],"id":{"n":1,"n":2}})", R"({"list":[{"n":1,"m":2}],"id":{"n":2}})"},
      {R"({"n":1,"n":2})", R"({"n":2})"},  // named one level down only
      {R"({"id":1} x)", "trailing"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_json(c.text, named);
    const std::string outcome = parsed ? to_compact_json(*parsed) : parsed.error();
    if (std::string_view(c.outcome) == "trailing") {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      EXPECT_EQ(outcome, c.outcome) << c.text;
    }
  }
}

TEST(ParseJson, KeepsIntegersApartFromFractions) {
  EXPECT_TRUE(parse_json("42")->is_number_integer());
  EXPECT_TRUE(parse_json("42.0")->is_number_float());
  EXPECT_TRUE(parse_json("18446744073709551615")->is_number_unsigned());
}

TEST(Writers, PrettyIsTwoSpaceAndKeepsOrder) {
  Json value = Json::object();
  value["zeta"] = 1;
  value["alpha"] = Json::array({"x", nullptr});
  value["empty_list"] = Json::array();
  value["empty_map"] = Json::object();
  EXPECT_EQ(
      to_pretty_json(value),
      "{\n  \"zeta\": 1,\n  \"alpha\": [\n    \"x\",\n    null\n  ],\n  \"empty_list\": [],\n  \"empty_map\": {}\n}");
  EXPECT_EQ(to_compact_json(value), R"({"zeta":1,"alpha":["x",null],"empty_list":[],"empty_map":{}})");
}

TEST(Writers, EscapeControlsOnlyAndReplaceBadBytes) {
  EXPECT_EQ(to_compact_json(Json("é/\"\n\x01")), "\"é/\\\"\\n\\u0001\"");
  EXPECT_EQ(to_compact_json(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace vlm::util
