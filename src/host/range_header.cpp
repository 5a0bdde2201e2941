/*
 * Turns a Range header and a file size into one inclusive byte range, the whole file, or an
 * unsatisfiable result. Text that does not parse falls back to the whole file, while a well-formed
 * range that selects no byte is unsatisfiable. Both range forms are checked against the size
 * before `total - 1` is computed, so an empty file cannot make it wrap.
 */
#include "host/range_header.hpp"

#include <algorithm>
#include <optional>

#include "util/text.hpp"

namespace vlm::host {

RangeRequest parse_range_header(std::string_view header, std::uint64_t total) {
  const auto trim = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  };
  // Digits only; a value past 64 bits saturates, which has the same meaning here as its true size.
  const auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char digit : text) {
      if (digit < '0' || digit > '9') return std::nullopt;
      const auto add = static_cast<std::uint64_t>(digit - '0');
      // The test runs before multiplying, so nothing wraps; once at UINT64_MAX the value stays
      // there.
      value = value > (UINT64_MAX - add) / 10 ? UINT64_MAX : value * 10 + add;
    }
    return value;
  };
  const RangeRequest whole;
  header = trim(header);
  const auto equals = header.find('=');
  if (equals == std::string_view::npos || util::ascii_lowercase(trim(header.substr(0, equals))) != "bytes") {
    return whole;
  }
  std::string_view range_text = header.substr(equals + 1);
  // Without a comma, find gives npos and substr keeps the whole text.
  range_text = trim(range_text.substr(0, range_text.find(',')));
  const auto dash = range_text.find('-');
  if (dash == std::string_view::npos) return whole;
  const auto first_text = trim(range_text.substr(0, dash));
  const auto last_text = trim(range_text.substr(dash + 1));
  const RangeRequest unsatisfiable{RangeRequest::Kind::unsatisfiable};
  if (first_text.empty()) {
    // "-N": the last N bytes, or the whole file when it is shorter.
    const auto suffix = number(last_text);
    if (!suffix) return whole;
    if (*suffix == 0 || total == 0) return unsatisfiable;
    // With 1000 bytes, "-200" gives 800 to 999, and "-5000" gives 0 to 999.
    return {RangeRequest::Kind::part, total - std::min(*suffix, total), total - 1};
  }
  const auto first = number(first_text);
  if (!first) return whole;
  std::uint64_t last = UINT64_MAX;
  if (!last_text.empty()) {
    const auto given = number(last_text);
    if (!given || *given < *first) return whole;
    last = *given;
  }
  if (*first >= total) return unsatisfiable;
  // With 1000 bytes, "500-" keeps `last` at UINT64_MAX and is clamped to 500 to 999.
  return {RangeRequest::Kind::part, *first, std::min(last, total - 1)};
}

}  // namespace vlm::host
