#pragma once
// Text rules of message search and its index: Unicode lower-casing, query normalisation and the
// link test. Search and index use the same lower-casing, so the index never misses a hit.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/unicode_text.hpp"

namespace vlm::messages {

// What search compares, for the query and the texts alike (scan and index): lower-cased, with the
// marks a phone's keyboard types where a computer's types another folded to that other: ’ ‘ ʼ to
// ', “ ” to ", the no-break space to a space and İ to i. The text shown (and highlighted) stays as it is.
std::string search_fold(std::string_view text);

// Leading and trailing Unicode White_Space removed, then folded by search_fold; empty means no query.
std::string normalize_query(std::string_view query);

// Number of Unicode scalar values of well-formed UTF-8.
std::size_t scalar_count(std::string_view text);

// True when the lower-cased text contains "http://", "https://" or "www.".
bool has_link(std::string_view text);

}  // namespace vlm::messages
