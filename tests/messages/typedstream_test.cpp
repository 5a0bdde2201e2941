// Rich message bodies: the archive walk to the first string object, the byte search it falls back
// on, and the message-text rule.

#include <gtest/gtest.h>

#include <algorithm>

#include "messages/typedstream.hpp"
#include "messages_test_support.hpp"

namespace vlm::messages {
namespace {

using namespace testing;

// Joins the pieces of a hand-built blob in the order given; an empty piece adds nothing.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes raw(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); }

TEST(AttributedBodyText, TakesTheTextOfEveryArchivedForm) {
  // 300 does not fit in one length byte and 70'000 does not fit in two (at most 65'535), so these
  // two texts cannot be stored with the short length form that "Hello" uses.
  const std::string long_text(300, 'x');
  const std::string very_long_text(70'000, 'y');
  const std::string texts[] = {"Hello",
                               "",
                               "Gr\u00fc\u00dfe \U0001F389 from the caf\u00e9",
                               long_text,
                               very_long_text,
                               std::string(text_with_class_name),
                               "NSString",
                               "ends with NSString",
                               "+\x05Hello NSString +\x05Hello"};
  for (const auto form : {fixtures::AttributedBodyForm::immutable, fixtures::AttributedBodyForm::mutable_}) {
    for (const auto& text : texts) {
      // Cut to 40 bytes so that a failure does not print all 70'000 of the longest text.
      SCOPED_TRACE(text.substr(0, 40));
      EXPECT_EQ(attributed_body_text(fixtures::attributed_body(text, form)), text);
    }
  }
}

TEST(AttributedBodyText, ATextNamingTheStringClassIsNotMistakenForTheClass) {
  // The byte search takes the last "NSString", which here is inside the text itself.
  for (const auto form : {fixtures::AttributedBodyForm::immutable, fixtures::AttributedBodyForm::mutable_}) {
    const Bytes blob = fixtures::attributed_body("Type NSString+\x05Hello and more", form);
    EXPECT_EQ(attributed_body_text(blob), "Type NSString+\x05Hello and more");
    // After the class name inside the text come '+' and a length byte of 5, so the search returns
    // five bytes and loses " and more". Its answer differs from the full text, which shows that
    // the line above got its result from the walk. In these literals \x05 ends at 'H' because that
    // is no hex digit; a letter from a to f there would be taken into the escape.
    EXPECT_EQ(attributed_body_text_by_search(blob), "Hello");
  }
}

TEST(AttributedBodyText, FallsBackOnTheByteSearchWhereTheWalkCannotFollow) {
  // No typedstream header: only the byte search can answer.
  const Bytes not_an_archive = concat({bytes_of("junk NSString"), raw({0x01, 0x2B, 0x05}), bytes_of("Hello")});
  // The search skips the 0x01, finds 0x2B ('+'), reads 5 as the length and takes "Hello".
  EXPECT_EQ(attributed_body_text(not_an_archive), "Hello");
  // A real archive cut short inside its string: the walk gives up, and so does the search.
  const std::string text = "a message that is cut short";
  Bytes cut = fixtures::attributed_body(text);
  const auto at = std::search(cut.begin(), cut.end(), text.begin(), text.end());
  // Without this check a text that was not found would leave `at` at the end, and the resize below
  // would lengthen the blob instead of cutting it.
  ASSERT_NE(at, cut.end());
  // Keeps "a mes", five of the text's 27 bytes, while the length stored before them still promises
  // all 27.
  cut.resize(static_cast<std::size_t>(at - cut.begin()) + 5);
  EXPECT_EQ(attributed_body_text(cut), std::nullopt);
  EXPECT_EQ(attributed_body_text({}), std::nullopt);
}

TEST(AttributedBodySearch, EdgeCases) {
  const Bytes marker = bytes_of("NSString");
  const Bytes hello = bytes_of("Hello");
  const Bytes text300(300, 'z');
  // nullopt means that no text was found; an empty string is a text of length zero. The cases keep
  // the two apart.
  struct Case {
    const char* name;
    Bytes blob;
    std::optional<std::string> text;
  };
  // The search wants a '+' within the 32 bytes after the last marker, then a length, then that
  // many bytes. 0x81 announces two length bytes and 0x82 four, lowest first: 0x2C 0x01 is 0x012C,
  // or 300. With 32 fillers the '+' is the 33rd byte and is missed. A length of 9 before five
  // bytes gives nothing, not a shortened text. In the last case 0xFF and the 0xC3 without its
  // second byte each become one U+FFFD, and 'b' survives.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"seven bytes", bytes_of("NSStrin"), std::nullopt},
      {"no marker", bytes_of("no class name here at all +\x05Hello"), std::nullopt},
      {"ends with the marker", concat({bytes_of("abc"), marker}), std::nullopt},
      {"plus beyond the window", concat({marker, Bytes(32, 0x01), raw({0x2B, 0x05}), hello}), std::nullopt},
      {"plus as the 32nd byte", concat({marker, Bytes(31, 0x01), raw({0x2B, 0x05}), hello}), "Hello"},
      {"short length", concat({marker, raw({0x01, 0x02, 0x2B, 0x05}), hello}), "Hello"},
      {"zero length", concat({marker, raw({0x2B, 0x00}), hello}), ""},
      {"two-byte length", concat({marker, raw({0x2B, 0x81, 0x2C, 0x01}), text300}), std::string(300, 'z')},
      {"four-byte length", concat({marker, raw({0x2B, 0x82, 0x05, 0x00, 0x00, 0x00}), hello}), "Hello"},
      {"marker 0x80", concat({marker, raw({0x2B, 0x80, 0x05}), hello}), std::nullopt},
      {"marker 0x90", concat({marker, raw({0x2B, 0x90, 0x05}), hello}), std::nullopt},
      {"length past the end", concat({marker, raw({0x2B, 0x09}), hello}), std::nullopt},
      {"plus is the last byte", concat({marker, raw({0x2B})}), std::nullopt},
      {"0x81 with one byte after it", concat({marker, raw({0x2B, 0x81, 0x05})}), std::nullopt},
      {"only the last marker counts",
       concat({marker, raw({0x2B, 0x05}), bytes_of("First"), marker, raw({0x2B, 0x06}), bytes_of("Second")}), "Second"},
      {"ill-formed UTF-8", concat({marker, raw({0x2B, 0x04, 'a', 0xFF, 0xC3, 'b'})}), "a\uFFFD\uFFFDb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attributed_body_text_by_search(c.blob), c.text);
  }
}

TEST(MessageText, TheTextColumnWinsOverTheRichBodyUnlessItIsEmpty) {
  const auto body = std::optional<std::vector<std::uint8_t>>(fixtures::attributed_body("from the body"));
  const auto empty_body = std::optional<std::vector<std::uint8_t>>(fixtures::attributed_body(""));
  // Too short to hold even the class name, so neither the walk nor the search finds a text.
  const auto broken = std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(message_text(std::string("typed"), body), "typed");
  // Recent phones leave the column empty and keep the text in the body only.
  EXPECT_EQ(message_text(std::string(), body), "from the body");
  // An empty column still counts as a text: when the body yields nothing the answer is "", not
  // nullopt.
  EXPECT_EQ(message_text(std::string(), broken), "");
  EXPECT_EQ(message_text(std::string(), empty_body), "");
  EXPECT_EQ(message_text(std::string(), std::nullopt), "");
  EXPECT_EQ(message_text(std::nullopt, body), "from the body");
  // An archive of an empty string does hold a text, so the missing column gives "" here; only a
  // broken or missing body, as below, leaves nullopt.
  EXPECT_EQ(message_text(std::nullopt, empty_body), "");
  EXPECT_EQ(message_text(std::nullopt, broken), std::nullopt);
  EXPECT_EQ(message_text(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace vlm::messages
