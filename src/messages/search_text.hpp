#pragma once
// Text rules of message search and its index: the folding, query normalisation and the link test.
// Search and index fold alike, so the index never misses a hit.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/unicode_text.hpp"

namespace vlm::messages {

// What search compares, for the query and the texts alike (scan and index): Unicode NFKC with full
// case folding (ICU's NFKC_Casefold: "CAFÉ", "café" and a decomposed "café" alike, ß as ss, the
// full-width and ligature forms as their letters, the no-break space as a space, invisible joiners
// gone), then the marks readers leave out removed (accents, the Greek tonos, Arabic harakat, Hebrew
// niqqud; not the kana sound marks nor the vowel signs of Indic and Thai scripts), and the marks a
// phone's keyboard types where a computer's types another folded to that other: ’ ‘ ʼ to ', “ ” to
// ", and last the letters readers leave out where no decomposition does it folded to the letter
// they type (letter_fold). The text shown stays as it is; the page folds the same way to mark where a query matched
// (ui/conversation/searchFold.ts).
std::string search_fold(std::string_view text);

// The last step of search_fold for one code point, as UTF-16 (the page's table is written so):
// a Latin letter with a stroke, bar or slash (after case folding) as its base letter (đ d, ł l,
// ø o, ħ h, …), ı as i, the tatweel as nothing, ة as ه, ى and the Persian ی as ي, the Persian ک as
// ك, any decimal digit as its ASCII digit; none when the code point stays. й stays apart from и.
std::optional<std::u16string> letter_fold(char32_t c);

// The letter folds written out ("đ>d;…"), which the index's version is made of.
const std::string& letter_folds_text();

// Leading and trailing Unicode White_Space removed, then folded by search_fold; empty means no query.
std::string normalize_query(std::string_view query);

// Number of Unicode scalar values of well-formed UTF-8.
std::size_t scalar_count(std::string_view text);

// True when the lower-cased text contains "http://", "https://" or "www.".
bool has_link(std::string_view text);

}  // namespace vlm::messages
