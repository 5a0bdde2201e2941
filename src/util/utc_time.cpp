/*
 * Turns signed Unix milliseconds into UTC text. format_utc floors the instant to seconds and then
 * to days, converts the day number to a calendar date, refuses years out of range, and then
 * expands the pattern. Flooring at both steps keeps the time of day within 0..86,399, also before
 * 1970.
 */
#include "util/utc_time.hpp"

#include <fmt/format.h>

namespace vlm::util {

namespace {

constexpr std::int64_t ms_per_second = 1000;
constexpr std::int64_t seconds_per_day = 86'400;

// C++ division rounds toward zero, so a nonzero remainder with differing signs needs one less. -1
// ms gives second -1 and day -1, which reads 1969-12-31 23:59:59.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a Gregorian date (eras of 400 years, March-based years).
CivilDate civil_from_days(std::int64_t days) {
  // Moves the origin to 0000-03-01. With years starting in March, the leap day comes last and does
  // not shift the months before it. Day 0 becomes 719,468: era 4, year 369 of the era, day 306 of
  // that year, month index 10, hence 1 January 1970.
  days += 719'468;
  const std::int64_t era = floor_div(days, 146'097);
  const auto day_of_era = static_cast<std::uint64_t>(days - era * 146'097);
  const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t month_index = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(month_index < 10 ? month_index + 3 : month_index - 9);
  // January and February close a March-based year, so they belong to the next calendar year.
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::optional<std::string> format_utc(std::int64_t unix_ms, std::string_view pattern) {
  const std::int64_t seconds = floor_div(unix_ms, ms_per_second);
  const std::int64_t days = floor_div(seconds, seconds_per_day);
  const std::int64_t second_of_day = seconds - days * seconds_per_day;
  const CivilDate date = civil_from_days(days);
  if (date.year < utc_first_year || date.year > utc_last_year) return std::nullopt;

  std::string text;
  text.reserve(pattern.size() + 8);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A percent sign at the very end has no letter after it and is copied as it stands.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      text += pattern[i];
      continue;
    }
    switch (pattern[++i]) {
      case 'Y':
        text += date.year < 0 ? fmt::format("-{:04}", -date.year) : fmt::format("{:04}", date.year);
        break;
      case 'm':
        text += fmt::format("{:02}", date.month);
        break;
      case 'd':
        text += fmt::format("{:02}", date.day);
        break;
      case 'H':
        text += fmt::format("{:02}", second_of_day / 3600);
        break;
      case 'M':
        text += fmt::format("{:02}", second_of_day / 60 % 60);
        break;
      case 'S':
        text += fmt::format("{:02}", second_of_day % 60);
        break;
      case '%':
        text += '%';
        break;
      // An unknown letter keeps its percent sign, so "%Q" comes out as "%Q".
      default:
        text += '%';
        text += pattern[i];
    }
  }
  return text;
}

std::string format_day(std::int64_t unix_ms) { return format_utc(unix_ms, utc_day_pattern).value_or("?"); }

}  // namespace vlm::util
