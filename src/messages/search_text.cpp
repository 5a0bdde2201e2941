#include "messages/search_text.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vlm::messages {

namespace {

struct Fold {
  std::string_view from;
  std::string_view to;
};

// UTF-8 of U+2019, U+2018, U+02BC, U+201C, U+201D, U+00A0 (phones write app names such as
// "Check In" with it) and U+0130 (lower-cased alone it keeps a combining dot: "i̇").
constexpr Fold before_lowercase[] = {{"\xC4\xB0", "i"}};
constexpr Fold after_lowercase[] = {{"\xE2\x80\x99", "'"},  {"\xE2\x80\x98", "'"},  {"\xCA\xBC", "'"},
                                    {"\xE2\x80\x9C", "\""}, {"\xE2\x80\x9D", "\""}, {"\xC2\xA0", " "}};

template <std::size_t N>
std::string replaced(std::string_view text, const Fold (&folds)[N]) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Fold* match = nullptr;
    for (const auto& fold : folds) {
      if (text.substr(i).starts_with(fold.from)) {
        match = &fold;
        break;
      }
    }
    if (match == nullptr) {
      out.push_back(text[i++]);
    } else {
      out.append(match->to);
      i += match->from.size();
    }
  }
  return out;
}

bool holds_any_lead(std::string_view text) {
  // Every folded character begins with one of these bytes.
  return text.find_first_of("\xC4\xE2\xCA\xC2") != std::string_view::npos;
}

}  // namespace

std::string search_fold(std::string_view text) {
  if (!holds_any_lead(text)) return util::unicode_lowercase(text);
  return replaced(util::unicode_lowercase(replaced(text, before_lowercase)), after_lowercase);
}

std::string normalize_query(std::string_view query) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(query.data());
  const auto length = static_cast<std::int32_t>(query.size());
  std::int32_t begin = 0;
  while (begin < length) {
    std::int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);  // NOLINT(bugprone-inc-dec-in-conditions): ICU's own macro
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  std::int32_t end = length;
  while (end > begin) {
    std::int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return search_fold(query.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool has_link(std::string_view text) {
  const std::string lower = util::unicode_lowercase(text);
  return lower.find("http://") != std::string::npos || lower.find("https://") != std::string::npos ||
         lower.find("www.") != std::string::npos;
}

}  // namespace vlm::messages
