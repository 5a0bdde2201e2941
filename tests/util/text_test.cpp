/*
 * Checks the text helpers on bytes that may not be UTF-8, and on trimming, Base64 and size
 * figures. Apart from trimming, each test walks a table of inputs and expected texts. Some
 * literals are split in two because a hexadecimal escape would otherwise swallow a following
 * letter such as b.
 */
#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/text.hpp"

namespace vlm::util {
namespace {

// E2 82 could still begin a character, so both bytes share one replacement. C0 can begin none, and
// ED cannot be followed by A0, so there each byte is replaced on its own.
TEST(Utf8Lossy, ReplacesEachMaximalIllFormedPrefixOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated three-byte sequence: one replacement
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(utf8_lossy(input), expected);
    // Valid input must come back unchanged, and in this table only valid input does.
    EXPECT_EQ(is_valid_utf8(input), input == expected);
  }
}

// A file name shown: every byte that is not well-formed UTF-8, and every control character, reads
// \xNN; the hexadecimal handle gives the bytes back whatever they are.
TEST(EscapedUtf8, ShowsEveryIllFormedByteAndKeepsTheBytesInTheHandle) {
  const std::pair<std::string, std::string> cases[] = {
      {"My Phone", "My Phone"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF\xFE"
       "b",
       "a\\xff\\xfe"
       "b"},
      {"\xE2\x82", "\\xe2\\x82"},  // truncated: both bytes
      {"line\nbreak\x7f", "line\\x0abreak\\x7f"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(escaped_utf8(input), expected);
    EXPECT_EQ(bytes_of_hex(hex_of_bytes(input)), input);
  }
  EXPECT_EQ(hex_of_bytes("\xFF/"), "ff2f");
  // An odd length, a non-digit and capitals are all refused; the encoder writes small letters.
  for (const std::string_view bad : {"f", "zz", "FF", "0g"}) EXPECT_EQ(bytes_of_hex(bad), std::nullopt) << bad;
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim("  a b \n"), "a b");
  // C2 A0 is the no-break space and E3 80 80 the ideographic space.
  EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(trim(" \t\r\n"), "");
  EXPECT_EQ(trim("\xC3\xA9"), "\xC3\xA9");
}

TEST(Base64, PaddedStandardAlphabet) {
  // One byte left over gives two characters and ==, two give three and =. The bytes FF FE split
  // into 63, 63 and 56, which reach the slash of the standard alphabet.
  const std::pair<const char*, const char*> cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
                                                       {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [input, expected] : cases) EXPECT_EQ(base64_encode(std::string_view(input)), expected);
  EXPECT_EQ(data_url("image/png", "foo"), "data:image/png;base64,Zm9v");
}

TEST(SpaceText, SmallFiguresInMegabytes) {
  constexpr std::uint64_t mib = 1024 * 1024;
  // Units step by 1024. A single byte already shows as 1 KB, and megabytes take over at 102,400
  // bytes, where 102,400 / 1,048,576 is about 0.098 and reads 0.1.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0 KB"},
      {1, "1 KB"},
      {30 * 1024, "30 KB"},
      {100 * 1024 - 1, "100 KB"},
      {100 * 1024, "0.1 MB"},
      {400 * 1024, "0.4 MB"},
      {mib, "1 MB"},
      {850 * mib, "850 MB"},
      {1024 * mib, "1.0 GB"},
      {2'684'354'560, "2.5 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(space_text(bytes), text) << bytes;
}

}  // namespace
}  // namespace vlm::util
