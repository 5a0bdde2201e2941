#pragma once
// Unicode text rules several subsystems share: full lower-case mapping (not just ASCII), as e-mail keys,
// search matching and the device tool's answers need; decimal digits of every script; the scripts
// whose names are written family name first.

#include <string>
#include <string_view>

namespace vlm::util {

// The full Unicode lower-case mapping of UTF-8 text (root locale), independent of the user's
// locale; ill-formed UTF-8 becomes U+FFFD.
std::string unicode_lowercase(std::string_view text);

// The text with every decimal digit of any script (general category Nd: Arabic-Indic, Persian,
// Devanagari, full-width, …) written as its ASCII digit; everything else, ill-formed bytes too, as it is.
std::string with_ascii_digits(std::string_view text);

// True when the text holds a letter and every letter of it is Han, Hiragana, Katakana or Hangul:
// a name that its readers write family name first, without a space.
bool is_east_asian_name(std::string_view text);

}  // namespace vlm::util
