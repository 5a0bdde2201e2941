#pragma once
// Text rules of message search and its index: Unicode lower-casing, query normalisation and the
// link test. Search and index use the same lower-casing, so the index never misses a hit.

#include <cstddef>
#include <string>
#include <string_view>

#include "util/unicode_text.hpp"

namespace vlm::messages {

// Leading and trailing Unicode White_Space removed, then lower-cased; empty means no query.
std::string normalize_query(std::string_view query);

// Number of Unicode scalar values of well-formed UTF-8.
std::size_t scalar_count(std::string_view text);

// True when the lower-cased text contains "http://", "https://" or "www.".
bool has_link(std::string_view text);

}  // namespace vlm::messages
