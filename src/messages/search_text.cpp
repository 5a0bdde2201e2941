#include "messages/search_text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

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

struct LetterFold {
  UChar32 from;
  std::u16string_view to;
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

// The letters readers leave out where no decomposition does it: a stroke, bar or slash through a
// Latin letter (đ, ł, ø, ħ, …: what case folding leaves of them), the dotless ı (so I, ı, İ and i
// all read as i, whatever the Turkish rule), the Arabic tatweel (only lengthens a stroke), and the
// Arabic letters written for one another: ة as ه, ى as ي, the Persian ی and ک as ي and ك. The decimal
// digits of every script read as their ASCII digits besides (letter_fold).
constexpr LetterFold letter_folds[] = {
    {0x00F8, u"o"},      {0x0111, u"d"},      {0x0127, u"h"},      {0x0131, u"i"}, {0x0142, u"l"},      {0x0167, u"t"},
    {0x0180, u"b"},      {0x019A, u"l"},      {0x01B6, u"z"},      {0x01E5, u"g"}, {0x023C, u"c"},      {0x0247, u"e"},
    {0x0249, u"j"},      {0x024D, u"r"},      {0x024F, u"y"},      {0x0268, u"i"}, {0x0629, u"\u0647"}, {0x0640, u""},
    {0x0649, u"\u064A"}, {0x06A9, u"\u0643"}, {0x06CC, u"\u064A"}, {0x1D7D, u"p"}, {0x2C61, u"l"},      {0x2C65, u"a"},
    {0x2C66, u"t"},      {0xA741, u"k"},      {0xA743, u"k"},      {0xA745, u"k"}, {0xA749, u"l"},      {0xA74B, u"o"},
    {0xA751, u"p"},      {0xA757, u"q"},      {0xA759, u"q"},      {0xA75F, u"v"}, {0xA793, u"c"},      {0xA799, u"f"},
    {0xA7A1, u"g"},      {0xA7A3, u"k"},      {0xA7A5, u"n"},      {0xA7A7, u"r"}, {0xA7A9, u"s"},      {0xA7B9, u"u"},
    {0xA7C8, u"d"},      {0xA7CA, u"s"},
};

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
    // й is a letter of its own, not и with an accent (ё reads as е: that one is an accent).
    m.carrying.remove(0x0439).remove(0x0419);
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
    const bool short_i = c == 0x0306 && !kept.isEmpty() && kept.char32At(kept.length() - 1) == 0x0438;
    if (!m.dropped.contains(c) || short_i) kept.append(c);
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

const icu::UnicodeSet& extra_folded() {
  static const icu::UnicodeSet set = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeSet built(icu::UnicodeString(u"[[:Nd:]-[0-9]]"), status);
    if (U_FAILURE(status)) std::abort();  // ICU's own data
    for (const auto& fold : letter_folds) built.add(fold.from);
    built.freeze();
    return built;
  }();
  return set;
}

std::string with_extra_folds(std::string folded) {
  const icu::UnicodeSet& set = extra_folded();
  const auto length = static_cast<std::int32_t>(folded.size());
  std::int32_t at = set.spanUTF8(folded.data(), length, USET_SPAN_NOT_CONTAINED);
  if (at >= length) return folded;
  std::string out(folded, 0, static_cast<std::size_t>(at));
  while (at < length) {
    UChar32 c = 0;
    U8_NEXT(folded.data(), at, length, c);
    if (auto to = letter_fold(c))
      icu::UnicodeString(to->data(), static_cast<std::int32_t>(to->size())).toUTF8String(out);
    const std::int32_t run = set.spanUTF8(folded.data() + at, length - at, USET_SPAN_NOT_CONTAINED);
    out.append(folded, static_cast<std::size_t>(at), static_cast<std::size_t>(run));
    at += run;
  }
  return out;
}

}  // namespace

std::optional<std::u16string> letter_fold(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  if (code >= 0x80 && u_charType(code) == U_DECIMAL_DIGIT_NUMBER) {
    return std::u16string(1, static_cast<char16_t>(u'0' + u_charDigitValue(code)));
  }
  const auto* found = std::lower_bound(std::begin(letter_folds), std::end(letter_folds), code,
                                       [](const LetterFold& fold, UChar32 key) { return fold.from < key; });
  if (found == std::end(letter_folds) || found->from != code) return std::nullopt;
  return std::u16string(found->to);
}

const std::string& letter_folds_text() {
  static const std::string text = [] {
    std::string out;
    for (const auto& fold : letter_folds) {
      icu::UnicodeString(fold.from).toUTF8String(out);
      out += '>';
      icu::UnicodeString(fold.to.data(), static_cast<std::int32_t>(fold.to.size())).toUTF8String(out);
      out += ';';
    }
    return out;
  }();
  return text;
}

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
  return replaced_quotes(with_extra_folds(std::move(folded)));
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
