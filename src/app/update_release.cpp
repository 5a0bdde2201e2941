/*
 * Reads a release description in three stages: the text is parsed as JSON, the version and the
 * publication date are checked by hand-written parsers, and the package entry of one target is
 * picked out. The first problem ends the reading with a message, so a returned description has a
 * parsed version, a package address and a signature text. The version and date parsers give back
 * an empty optional for malformed input and leave the wording of the error to
 * parse_release_description. Comparing versions and formatting dates work on the parsed values
 * alone and rely on the limits that parsing enforced.
 */
#include "app/update_release.hpp"

#include <charconv>

#include <fmt/core.h>

#include "util/json.hpp"

namespace vlm::app {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Empty text counts as not numeric, so callers never take an empty part for a number.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool is_identifier_character(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part of a version: digits without a leading zero (except "0" itself).
std::optional<std::uint64_t> parse_numeric(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value above the 64-bit range makes from_chars report an error, so an oversized number is
  // refused and never wraps around.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and empty text gives one empty part. The
// callers depend on this to notice stray dots. The parts are views into `text`, which must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

// The flag is set for pre-release parts and clear for build metadata, so "1.0.0-01" is refused
// while "1.0.0+01" is accepted. "01a" passes either way because it is not purely digits.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  for (const auto part : split(text, '.')) {
    if (part.empty()) return false;
    for (const char c : part) {
      if (!is_identifier_character(c)) return false;
    }
    if (numeric_without_leading_zero && all_digits(part) && part.size() > 1 && part.front() == '0') return false;
  }
  return true;
}

int compare_prerelease_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Parsing has refused leading zeros, so the longer number is the larger one: "10" beats "9" by
    // length. With equal lengths the text order equals the numeric order, and numbers of any
    // length compare without overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
  }
  // A numeric identifier ranks below one with letters, so 1.0.0-1 comes before 1.0.0-alpha.
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  return a.compare(b);
}

// Uses only `<`, since subtracting the unsigned version numbers would wrap around.
template <typename T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be within 1 to 12, because it indexes the table.
  return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

// Reads exactly `width` digits at `at`.
std::optional<int> fixed_digits(std::string_view text, std::size_t at, std::size_t width) {
  if (at + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + width; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The result converts to any std::expected with a text error, so functions with different value
// types can all return it.
std::unexpected<std::string> invalid(std::string what) {
  return std::unexpected("The release description is invalid: " + std::move(what) + ".");
}

// `where` goes in front of the member's name in the message, as in "in `platforms.linux-x86_64`,
// `url` is missing". A null counts as missing, while an empty text is accepted.
std::expected<std::string, std::string> required_text(const Json& object, const char* key, std::string_view where) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) {
    return invalid(fmt::format("{}`{}` is missing", where, key));
  }
  if (!found->is_string()) {
    return invalid(fmt::format("{}`{}` is not a text", where, key));
  }
  return found->get<std::string>();
}

// Two layers keep the outcomes apart: an error means the member has the wrong type, while an empty
// optional means it is absent or null.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) {
    return invalid(fmt::format("`{}` is not a text", key));
  }
  return std::optional<std::string>(found->get<std::string>());
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  SemanticVersion version;
  // Build metadata is cut off before the dash is searched for, because it may contain dashes
  // itself. In "1.2.0+a-b" the dash would otherwise start a pre-release part.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // The first dash ends the core version and later ones belong to the identifiers: "1.2.0-rc-1.4"
  // gives the identifiers "rc-1" and "4".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    const auto prerelease = text.substr(dash + 1);
    if (!valid_identifiers(prerelease, true)) return std::nullopt;
    for (const auto part : split(prerelease, '.')) version.prerelease.emplace_back(part);
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = parse_numeric(core[0]);
  const auto minor = parse_numeric(core[1]);
  const auto patch = parse_numeric(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

// The build metadata is not looked at, so 1.2.0+a and 1.2.0+b compare as equal even though the
// structs differ.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (const int c = three_way(a.major, b.major)) return c;
  if (const int c = three_way(a.minor, b.minor)) return c;
  if (const int c = three_way(a.patch, b.patch)) return c;
  // A release without a pre-release part ranks above every pre-release of the same version.
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    // std::string::compare promises only a sign, so the result is reduced to -1 or 1 here.
    if (const int c = compare_prerelease_identifier(a.prerelease[i], b.prerelease[i])) return c < 0 ? -1 : 1;
  }
  // All shared identifiers were equal, so the longer list ranks higher: rc.1 comes before rc.1.1.
  return three_way(a.prerelease.size(), b.prerelease.size());
}

std::optional<ReleaseDate> ReleaseDate::parse_rfc3339(std::string_view text) {
  ReleaseDate date;
  const auto year = fixed_digits(text, 0, 4);
  const auto month = fixed_digits(text, 5, 2);
  const auto day = fixed_digits(text, 8, 2);
  // The day was read from positions 8 and 9, so the text is known to reach past both dashes before
  // they are indexed. The optionals must therefore be tested first.
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (text.size() < 11 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) return std::nullopt;
  const auto hour = fixed_digits(text, 11, 2);
  const auto minute = fixed_digits(text, 14, 2);
  const auto second = fixed_digits(text, 17, 2);
  if (!hour || !minute || !second || text[13] != ':' || text[16] != ':') return std::nullopt;
  date.year = *year;
  date.month = *month;
  date.day = *day;
  date.hour = *hour;
  date.minute = *minute;
  date.second = *second;
  // The month is tested before days_in_month is called, which keeps the table index in range.
  // February 29 passes in 2024 but not in 2025.
  if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > days_in_month(date.year, date.month) ||
      date.hour > 23 || date.minute > 59 || date.second > 59) {
    return std::nullopt;
  }

  // The fixed part "2025-06-01T08:05:09" takes exactly 19 characters, so the optional fraction or
  // the offset starts here.
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t first = at;
    std::uint32_t nanosecond = 0;
    while (at < text.size() && is_digit(text[at])) {
      // Digits beyond the ninth are finer than a nanosecond and are dropped.
      if (at - first < 9) nanosecond = nanosecond * 10 + static_cast<std::uint32_t>(text[at] - '0');
      ++at;
    }
    if (at == first) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".25" was read as 25 and is multiplied by ten
    // seven times to give 250000000. Nine or more digits need no scaling.
    for (std::size_t digits = at - first; digits < 9; ++digits) nanosecond *= 10;
    date.nanosecond = nanosecond;
  }

  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    date.offset_seconds = 0;
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    const auto offset_hour = fixed_digits(text, at + 1, 2);
    const auto offset_minute = fixed_digits(text, at + 4, 2);
    if (!offset_hour || !offset_minute || text[at + 3] != ':' || *offset_hour > 23 || *offset_minute > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes together, so "-01:30" becomes -5400 and "+02:00" becomes
    // 7200.
    date.offset_seconds = sign * (*offset_hour * 3600 + *offset_minute * 60);
    at += 6;
  } else {
    // An offset is required, since without one the time would not name a definite moment.
    return std::nullopt;
  }
  // Anything left after the offset makes the whole text invalid.
  if (at != text.size()) return std::nullopt;
  return date;
}

std::string format_release_date(const ReleaseDate& date) {
  // Padding to nine digits keeps the leading zeros that carry the value: 50000000 ns becomes
  // "050000000" and then "05". Zero ends as "0", because the last digit is kept.
  std::string fraction = fmt::format("{:09}", date.nanosecond);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  // The sign is printed separately, so the parts are taken from the magnitude: -5400 gives
  // "-01:30:00".
  const int offset = date.offset_seconds < 0 ? -date.offset_seconds : date.offset_seconds;
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", date.year, date.month, date.day,
                     date.hour, date.minute, date.second, fraction, date.offset_seconds < 0 ? '-' : '+', offset / 3600,
                     offset / 60 % 60, offset % 60);
}

std::expected<ReleaseDescription, std::string> parse_release_description(std::string_view text,
                                                                         std::string_view target) {
  auto document = util::parse_json(text);
  if (!document) return std::unexpected("The release description could not be read: " + document.error());
  if (!document->is_object()) {
    return invalid("it is not a JSON object");
  }

  ReleaseDescription release;
  auto version = required_text(*document, "version", "");
  if (!version) return std::unexpected(version.error());
  const auto parsed = SemanticVersion::parse(*version);
  if (!parsed) return invalid("the version \"" + *version + "\" is not a semantic version");
  // Parsing comes before this move because both it and its error message read the text. The parsed
  // version holds its own strings.
  release.version = std::move(*version);
  release.parsed_version = *parsed;

  auto notes = optional_text(*document, "notes");
  if (!notes) return std::unexpected(notes.error());
  release.notes = std::move(*notes);

  auto date_text = optional_text(*document, "pub_date");
  if (!date_text) return std::unexpected(date_text.error());
  // An absent or null date leaves `release.date` empty, but a date that is present and malformed
  // fails the whole description.
  if (*date_text) {
    release.date = ReleaseDate::parse_rfc3339(**date_text);
    if (!release.date) {
      return invalid("`pub_date` \"" + **date_text + "\" is not an RFC 3339 date and time");
    }
  }

  const auto platforms = document->find("platforms");
  if (platforms == document->end() || !platforms->is_object()) {
    return invalid("`platforms` is missing");
  }
  const auto package = platforms->find(std::string(target));
  if (package == platforms->end() || !package->is_object()) {
    // This message leaves out the "invalid" wording, because a description may be well formed and
    // simply not offer this target.
    return std::unexpected(fmt::format("The release {} has no package for {}.", release.version, target));
  }
  auto url = required_text(*package, "url", fmt::format("in `platforms.{}`, ", target));
  if (!url) return std::unexpected(url.error());
  auto signature = required_text(*package, "signature", fmt::format("in `platforms.{}`, ", target));
  if (!signature) return std::unexpected(signature.error());
  release.package_url = std::move(*url);
  release.signature = std::move(*signature);
  return release;
}

// The choice is made at compile time, so it names the architecture the program was built for,
// which can differ from that of the machine running it.
std::string_view current_update_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

}  // namespace vlm::app
