/*
 * Lower-cases text, turns decimal digits into ASCII ones and recognises East Asian names, using
 * ICU's character data. Pure ASCII input is answered first without ICU. For other input,
 * lower-casing converts the whole text to UTF-16 and back, while the other two functions decode
 * one code point at a time straight from the UTF-8 bytes. ICU takes lengths as 32-bit signed
 * integers, so a text must be shorter than 2 GiB.
 */
#include "util/unicode_text.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include "util/text.hpp"

namespace vlm::util {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
  // Most handles and message texts are ASCII, and there the full mapping is A-Z alone; ICU costs a
  // conversion.
  if (is_ascii(text)) return ascii_lowercase(text);
  auto wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

std::string with_ascii_digits(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  const char* bytes = text.data();
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t start = at;
    UChar32 c = 0;
    // U8_NEXT moves `at` past the code point and sets `c` negative for ill-formed bytes. Those
    // fail the digit test, and the range from `start` copies them unchanged. U+0663 has digit
    // value 3 and becomes "3".
    U8_NEXT(bytes, at, length, c);
    if (c >= 0x80 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      out.push_back(static_cast<char>('0' + u_charDigitValue(c)));
    } else {
      out.append(bytes + start, static_cast<std::size_t>(at - start));
    }
  }
  return out;
}

bool is_east_asian_name(std::string_view text) {
  if (is_ascii(text)) return false;
  const char* bytes = text.data();
  const auto length = static_cast<std::int32_t>(text.size());
  bool any = false;
  for (std::int32_t at = 0; at < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    // Spaces, punctuation, digits and ill-formed bytes are passed over, so they neither qualify a
    // name nor rule it out.
    if (c < 0 || !u_isalpha(c)) continue;
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &status);
    // The long-vowel mark and the iteration marks belong to several scripts: they decide nothing.
    if (script == USCRIPT_COMMON || script == USCRIPT_INHERITED) continue;
    if (script != USCRIPT_HAN && script != USCRIPT_HIRAGANA && script != USCRIPT_KATAKANA && script != USCRIPT_HANGUL) {
      return false;
    }
    any = true;
  }
  // Still false when no letter of the four scripts was met, as with a text of symbols alone.
  return any;
}

}  // namespace vlm::util
