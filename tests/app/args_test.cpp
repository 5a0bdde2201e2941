// Argument decoding: every type's accepted and rejected JSON, with the exact reason texts.

#include <gtest/gtest.h>

#include "app/args.hpp"

namespace vlm::app {
namespace {

// The result is dereferenced without a check, so the text passed in must be valid JSON.
Json parse(const char* text) { return *util::parse_json(text); }

// Folds success and failure into one string so that a table can hold both. The decoded value is
// dropped here; the record test below checks actual values.
template <typename T>
std::string reason(const std::expected<T, std::string>& result) {
  return result ? std::string("<accepted>") : result.error();
}

struct Case {
  const char* json;
  const char* expected;  // "<accepted>" or the reason text
};

// How a number is written matters, not just its value: 1e2 is whole, yet it is read as floating
// point and reported as `100.0`.
TEST(DecodeI64, AcceptsIntegersOnly) {
  // The reason changes with the size. 9223372036854775808 is one above the i64 maximum but still
  // fits an unsigned 64-bit integer, so it is an integer with an invalid value.
  // 18446744073709551616 fits neither integer type, is read as floating point, and so fails as an
  // invalid type. The same happens one below the i64 minimum.
  const Case cases[] = {
      // accepted
      {"42", "<accepted>"},
      {"-9223372036854775808", "<accepted>"},
      {"9223372036854775807", "<accepted>"},
      // fractions and exponents, even when integral
      {"42.0", "invalid type: floating point `42.0`, expected i64"},
      {"42.5", "invalid type: floating point `42.5`, expected i64"},
      {"1e2", "invalid type: floating point `100.0`, expected i64"},
      {"1e20", "invalid type: floating point `1e20`, expected i64"},
      // out of range
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected i64"},
      {"-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      // other types
      {R"("42")", R"(invalid type: string "42", expected i64)"},
      {"null", "invalid type: null, expected i64"},
      {"true", "invalid type: boolean `true`, expected i64"},
      {"[1]", "invalid type: sequence, expected i64"},
      {"{}", "invalid type: map, expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason(decode_i64(parse(c.json))), c.expected) << c.json;
}

// An empty string is a valid text, while null is rejected like other types instead of being taken
// as empty.
TEST(DecodeText, AcceptsStringsOnly) {
  const Case cases[] = {
      {R"("")", "<accepted>"},
      {R"("héllo")", "<accepted>"},
      {"null", "invalid type: null, expected a string"},
      {"7", "invalid type: integer `7`, expected a string"},
      {"-7", "invalid type: integer `-7`, expected a string"},
      {"0.5", "invalid type: floating point `0.5`, expected a string"},
      {"false", "invalid type: boolean `false`, expected a string"},
      {R"(["a"])", "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason(decode_text(parse(c.json))), c.expected) << c.json;
}

// A list fails as a whole on a bad element, and the reason describes that element, not the list:
// ["a",1] reports the integer `1` where a string was expected.
TEST(DecodeBoolAndList, RejectOtherTypes) {
  EXPECT_EQ(reason(decode_bool(parse("true"))), "<accepted>");
  EXPECT_EQ(reason(decode_bool(parse("1"))), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(reason(decode_bool(parse(R"("true")"))), R"(invalid type: string "true", expected a boolean)");
  EXPECT_EQ(reason(decode_text_list(parse(R"(["a","b"])"))), "<accepted>");
  EXPECT_EQ(reason(decode_text_list(parse("[]"))), "<accepted>");
  EXPECT_EQ(reason(decode_text_list(parse(R"("a")"))), R"(invalid type: string "a", expected a sequence)");
  EXPECT_EQ(reason(decode_text_list(parse(R"(["a",1])"))), "invalid type: integer `1`, expected a string");
}

TEST(DescribeUnexpected, EscapesStringsAsTheReaderDoes) {
  EXPECT_EQ(describe_unexpected(Json("a\"b\\c\nd\te")), R"(string "a\"b\\c\nd\te")");
  EXPECT_EQ(describe_unexpected(Json(std::string("\x01", 1))), R"(string "\u{1}")");
}

// Whole values keep ".0" so they can't be mistaken for integers. The switch to exponent form lies
// between 1e15, written out in full, and 1e16; on the small side 0.00001 is still plain and 1.5e-7
// is not.
TEST(FormatFloat, ShortestRoundTripForms) {
  const std::pair<double, const char*> cases[] = {
      {42.0, "42.0"},     {0.1, "0.1"},         {1e16, "1e16"},       {1e15, "1000000000000000.0"},
      {1.5e-7, "1.5e-7"}, {0.00001, "0.00001"}, {123.456, "123.456"}, {-2.5, "-2.5"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_float(value), text) << text;
}

TEST(RecordFields, ObjectOrArrayInDeclarationOrder) {
  // The order matters for arrays: position 0 is chat_id and position 1 is text. Swapping the names
  // would change what [2,"t"] means.
  const auto fields = {std::string_view("chat_id"), std::string_view("text")};
  // The fields point into the value: keep it alive.
  const Json object = parse(R"({"text":"t","chat_id":1,"extra":0})");
  const Json array = parse(R"([2,"t"])");
  const Json partial = parse(R"({"text":"t"})");
  auto from_object = RecordFields::read(object, "Pair", fields);
  ASSERT_TRUE(from_object);
  EXPECT_EQ(*from_object->required<std::int64_t>("chat_id", decode_i64), 1);
  auto from_array = RecordFields::read(array, "Pair", fields);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array->required<std::int64_t>("chat_id", decode_i64), 2);

  // The parsed temporary lives until the end of this statement, which is long enough because the
  // error is read in the same expression. Arrays must have exactly two elements; too few and too
  // many give different reasons.
  EXPECT_EQ(RecordFields::read(parse("[2]"), "Pair", fields).error(),
            "invalid length 1, expected struct Pair with 2 elements");
  EXPECT_EQ(RecordFields::read(parse(R"([2,"t",3])"), "Pair", fields).error(),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(RecordFields::read(parse(R"("x")"), "Pair", fields).error(),
            R"(invalid type: string "x", expected struct Pair)");
  // Reading an object with a missing field succeeds. The error appears only when that field is
  // asked for as required.
  auto missing = RecordFields::read(partial, "Pair", fields);
  EXPECT_EQ(missing->required<std::int64_t>("chat_id", decode_i64).error(), "missing field `chat_id`");
}

}  // namespace
}  // namespace vlm::app
