/*
 * Lowercases text with a plain byte loop when every byte is below 0x80, and otherwise converts it
 * to ICU's string type and back.
 */
#include "messages/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vlm::messages {

std::string unicode_lowercase(std::string_view text) {
  // ASCII needs no tables; most handles and e-mail addresses are ASCII.
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string lower(text);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
  }
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lower;
  unicode.toUTF8String(lower);
  return lower;
}

}  // namespace vlm::messages
