/*
 * Measures, checks, escapes, trims and formats byte strings, with no state kept between calls. One
 * scanner, utf8_sequence, reports the length and validity of the UTF-8 sequence at a position.
 * Lossy decoding, validation and escaping all step through their input by that length, so they
 * agree on where an ill-formed piece ends. Trimming relies on a separate white-space test that
 * reports the width of the character it matched. The hex, lower-case and disk-space functions work
 * on their own.
 */
#include "util/text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace vlm::util {

namespace {

// Length of the UTF-8 sequence at `pos`: `valid` tells whether it is well-formed; when it is not,
// the length is that of its maximal valid prefix (at least 1), which one U+FFFD replaces.
struct Sequence {
  std::size_t length;
  bool valid;
};

// The caller keeps `pos` below bytes.size(). The returned length is at least 1, which is what
// makes the loops that add it to their position come to an end.
Sequence utf8_sequence(std::string_view bytes, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  // These bounds apply to the second byte alone; later bytes need only be 80..BF. E0 and F0 raise
  // the lower bound to shut out overlong forms, ED lowers the upper one to shut out surrogates,
  // and F4 to stay within U+10FFFF. So E0 80 80 fails at its second byte and yields length 1.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A stray continuation byte (80..BF), C0 or C1 (which could start only overlong forms), or F5
    // and above (past U+10FFFF).
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // The input ends inside the sequence. E2 82 at the end gives length 2 and invalid, so both
    // bytes share one U+FFFD.
    if (pos + i >= bytes.size()) return {i, false};
    const unsigned char next = byte(pos + i);
    const bool fits = i == 1 ? (next >= low && next <= high) : ((next & 0xC0) == 0x80);
    if (!fits) return {i, false};
  }
  return {length, true};
}

// Sets `length` only when it returns true; `pos` must lie inside the text. Bytes past the end read
// as 0, so a cut-off sequence matches nothing.
bool is_unicode_space(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
    length = 1;
    return true;
  }
  // The multi-byte white space of Unicode: U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028,
  // U+2029, U+202F, U+205F, U+3000.
  const auto at = [&](std::size_t i) { return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) {
    length = 2;
    return true;
  }
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) {
    length = 3;
    return true;
  }
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    length = 3;
    return true;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) {
    length = 3;
    return true;
  }
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) {
    length = 3;
    return true;
  }
  return false;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Sequence sequence = utf8_sequence(bytes, pos);
    if (sequence.valid) {
      out.append(bytes.substr(pos, sequence.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += sequence.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Sequence sequence = utf8_sequence(bytes, pos);
    if (!sequence.valid) return false;
    pos += sequence.length;
  }
  return true;
}

std::string escaped_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto escape = [&out](char c) { out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c)); };
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Sequence sequence = utf8_sequence(bytes, pos);
    const std::string_view part = bytes.substr(pos, sequence.length);
    if (!sequence.valid) {
      // An ill-formed prefix may span up to three bytes, and each gets its own escape: E2 82
      // becomes \xe2\x82.
      for (const char c : part) escape(c);
    } else if (part.size() == 1 && (static_cast<unsigned char>(part[0]) < 0x20 || part[0] == 0x7f)) {
      escape(part[0]);
    } else {
      out.append(part);
    }
    pos += sequence.length;
  }
  return out;
}

std::string hex_of_bytes(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += digits[byte >> 4];
    out += digits[byte & 0x0f];
  }
  return out;
}

std::optional<std::string> bytes_of_hex(std::string_view hex) {
  // Empty input passes this test and gives an empty string, not none. Upper-case digits are
  // refused below, so what is accepted is the form hex_of_bytes writes.
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t at = 0; at < hex.size(); at += 2) {
    const int high = digit(hex[at]);
    const int low = digit(hex[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>((high << 4) | low);
  }
  return out;
}

// The result is a view into `text` and lives no longer than the caller's bytes. Text of white
// space alone is used up by the first loop and gives an empty view.
std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  std::size_t length = 0;
  while (begin < text.size() && is_unicode_space(text, begin, length)) begin += length;
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character, then test it.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // The matched character must end exactly at `end`. For "a" followed by U+3000 (E3 80 80),
    // `start` moves from 3 back to 1, the length is 3, and `end` becomes 1. For a space followed
    // by a stray 80, the space ends one byte short, so the loop stops and keeps both.
    if (is_unicode_space(text, start, length) && start + length == end) {
      end = start;
    } else {
      break;
    }
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters are 0x80 or above, so they pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string space_text(std::uint64_t bytes) {
  constexpr double mib = 1024.0 * 1024.0;
  const double value = static_cast<double>(bytes);
  // Below a tenth of a megabyte, "0.0 MB" would say nothing is needed or free.
  if (bytes < 100 * 1024) return fmt::format("{} KB", (bytes + 1023) / 1024);
  // The smallest value here, 102,400 bytes, is 0.098 MiB and prints as "0.1 MB".
  if (bytes < (std::uint64_t{1} << 20)) return fmt::format("{:.1f} MB", value / mib);
  if (bytes < (std::uint64_t{1} << 30)) return fmt::format("{:.0f} MB", value / mib);
  return fmt::format("{:.1f} GB", value / (mib * 1024.0));
}

}  // namespace vlm::util
