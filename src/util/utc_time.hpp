#pragma once
// Dates written in UTC on the proleptic Gregorian calendar, from signed Unix milliseconds, with a
// small strftime-style pattern (%Y %m %d %H %M %S %%). The milliseconds are floored, so a text shows
// the second that contains the instant.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlm::util {

inline constexpr std::string_view utc_timestamp_pattern = "%Y-%m-%dT%H:%M:%SZ";
inline constexpr std::string_view utc_minute_pattern = "%Y-%m-%d %H:%M";
inline constexpr std::string_view utc_day_pattern = "%Y-%m-%d";

// Years whose dates are written; anything farther away has no text.
inline constexpr std::int64_t utc_first_year = -262143;
inline constexpr std::int64_t utc_last_year = 262142;

// None when the date's year lies outside [utc_first_year, utc_last_year]. %Y has at least four
// digits, with a minus sign before a year below zero.
std::optional<std::string> format_utc(std::int64_t unix_ms, std::string_view pattern);

// The UTC day "%Y-%m-%d", or "?" when the date cannot be written.
std::string format_day(std::int64_t unix_ms);

}  // namespace vlm::util
