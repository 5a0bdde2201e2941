#include "util/unicode_text.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "util/text.hpp"

namespace vlm::util {

std::string unicode_lowercase(std::string_view text) {
  // Most handles and message texts are ASCII, and there the full mapping is A-Z alone; ICU costs a
  // conversion.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii_lowercase(text);
  }
  auto wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

}  // namespace vlm::util
