#include "messages/search_text.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "util/text.hpp"

namespace vlm::messages {

namespace {

struct Fold {
  std::string_view from;
  std::string_view to;
};

// UTF-8 of U+2019, U+2018, U+02BC, U+201C, U+201D: the marks a phone's keyboard types where a
// computer's types ' and ". Case folding and NFKC leave them as they are.
constexpr Fold quote_folds[] = {
    {"\xE2\x80\x99", "'"}, {"\xE2\x80\x98", "'"}, {"\xCA\xBC", "'"}, {"\xE2\x80\x9C", "\""}, {"\xE2\x80\x9D", "\""}};

std::string replaced_quotes(std::string text) {
  // Every folded mark begins with one of these bytes.
  if (text.find_first_of("\xE2\xCA") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  const std::string_view in = text;
  for (std::size_t i = 0; i < in.size();) {
    const Fold* match = nullptr;
    for (const auto& fold : quote_folds) {
      if (in.substr(i).starts_with(fold.from)) {
        match = &fold;
        break;
      }
    }
    if (match == nullptr) {
      out.push_back(in[i++]);
    } else {
      out.append(match->to);
      i += match->from.size();
    }
  }
  return out;
}

// The marks that readers write or leave out at will: accents and the Greek tonos (the shared
// combining marks), Arabic harakat, Hebrew niqqud. The kana sound marks change the word, and the
// vowel signs of Indic and South-East Asian scripts are its spelling: those stay.
struct Marks {
  icu::UnicodeSet dropped;
  icu::UnicodeSet carrying;  // dropped marks, and the characters whose decomposition holds one
  const icu::Normalizer2* casefold = nullptr;
  const icu::Normalizer2* nfd = nullptr;
  const icu::Normalizer2* nfc = nullptr;
};

const Marks& marks() {
  static const Marks built = [] {
    Marks m;
    UErrorCode status = U_ZERO_ERROR;
    m.casefold = icu::Normalizer2::getNFKCCasefoldInstance(status);
    m.nfd = icu::Normalizer2::getNFDInstance(status);
    m.nfc = icu::Normalizer2::getNFCInstance(status);
    m.dropped.applyPattern(icu::UnicodeString(u"[[:Mn:]&[[:sc=Zinh:][:sc=Arab:][:sc=Hebr:]]-[\\u3099\\u309A]]"),
                           status);
    m.carrying = m.dropped;
    icu::UnicodeSet decomposable(icu::UnicodeString(u"[:NFD_QC=N:]"), status);
    if (U_FAILURE(status)) std::abort();  // ICU's own data: never absent where the program runs
    icu::UnicodeString decomposition;
    for (std::int32_t range = 0; range < decomposable.getRangeCount(); ++range) {
      for (UChar32 c = decomposable.getRangeStart(range); c <= decomposable.getRangeEnd(range); ++c) {
        if (m.nfd->getDecomposition(c, decomposition) && m.dropped.containsSome(decomposition)) m.carrying.add(c);
      }
    }
    m.dropped.freeze();
    m.carrying.freeze();
    return m;
  }();
  return built;
}

// Decomposed, the dropped marks taken out, composed again.
std::string without_marks_normalised(const std::string& folded) {
  const Marks& m = marks();
  UErrorCode status = U_ZERO_ERROR;
  const auto wide = icu::UnicodeString::fromUTF8(folded);
  const icu::UnicodeString decomposed = m.nfd->normalize(wide, status);
  icu::UnicodeString kept;
  for (std::int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    if (!m.dropped.contains(c)) kept.append(c);
    i += U16_LENGTH(c);
  }
  const icu::UnicodeString composed = m.nfc->normalize(kept, status);
  if (U_FAILURE(status)) return folded;
  std::string out;
  composed.toUTF8String(out);
  return out;
}

// The same, one character at a time: a dropped mark goes, an accented letter becomes its base. Only
// where taking a mark out could let the characters around it compose (never in real text) is the
// whole text decomposed and composed again.
std::string without_marks(const std::string& folded) {
  const Marks& m = marks();
  const char* text = folded.data();
  const auto length = static_cast<std::int32_t>(folded.size());
  std::string out;
  out.reserve(folded.size());
  std::int32_t at = 0;
  while (at < length) {
    const std::int32_t run = m.carrying.spanUTF8(text + at, length - at, USET_SPAN_NOT_CONTAINED);
    out.append(text + at, static_cast<std::size_t>(run));
    at += run;
    if (at >= length) break;
    UChar32 c = 0;
    U8_NEXT(text, at, length, c);
    if (!m.dropped.contains(c)) {
      icu::UnicodeString decomposition;
      m.nfd->getDecomposition(c, decomposition);
      UChar32 base = U_SENTINEL;
      int kept = 0;
      for (std::int32_t i = 0; i < decomposition.length(); i = decomposition.moveIndex32(i, 1)) {
        const UChar32 part = decomposition.char32At(i);
        if (!m.dropped.contains(part)) {
          base = part;
          ++kept;
        }
      }
      if (kept != 1 || !m.nfc->hasBoundaryBefore(base)) return without_marks_normalised(folded);
      char bytes[U8_MAX_LENGTH];
      std::int32_t size = 0;
      U8_APPEND_UNSAFE(bytes, size, base);
      out.append(bytes, static_cast<std::size_t>(size));
    }
    if (at < length) {
      std::int32_t next = at;
      UChar32 following = 0;
      U8_NEXT(text, next, length, following);
      if (!m.dropped.contains(following) && !m.nfc->hasBoundaryBefore(following)) {
        return without_marks_normalised(folded);
      }
    }
  }
  return out;
}

}  // namespace

std::string search_fold(std::string_view text) {
  // Most message texts are ASCII, and there the whole folding is A-Z alone.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return util::ascii_lowercase(text);
  }
  const std::string valid = util::is_valid_utf8(text) ? std::string(text) : util::utf8_lossy(text);
  const Marks& m = marks();
  std::string folded;
  folded.reserve(valid.size());
  icu::StringByteSink<std::string> sink(&folded);
  UErrorCode status = U_ZERO_ERROR;
  m.casefold->normalizeUTF8(0, icu::StringPiece(valid.data(), static_cast<std::int32_t>(valid.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) return replaced_quotes(util::unicode_lowercase(valid));
  const auto length = static_cast<std::int32_t>(folded.size());
  if (m.carrying.spanUTF8(folded.data(), length, USET_SPAN_NOT_CONTAINED) < length) folded = without_marks(folded);
  return replaced_quotes(std::move(folded));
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
