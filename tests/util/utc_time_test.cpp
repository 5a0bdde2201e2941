// UTC date texts: flooring of milliseconds, calendar edges and the limits of what can be written.

#include "util/utc_time.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace vlm::util {
namespace {

// Rounding toward zero would put -1 ms at second 0, in 1970; flooring puts it at second -1, or
// 23:59:59 the day before. Likewise -1001 ms becomes second -2. Years have at least four digits,
// with a minus sign before year 0 and no plus sign after 9999.
TEST(UtcTime, PatternsAndCalendarEdges) {
  struct Case {
    std::int64_t unix_ms;
    std::string_view pattern;
    // Empty when the instant lies outside the range of dates; the pairs at each limit differ by
    // one millisecond.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      // the three patterns
      {1709647629000, utc_timestamp_pattern, "2024-03-05T14:07:09Z"},
      {1709647629000, utc_minute_pattern, "2024-03-05 14:07"},
      {1709647629000, utc_day_pattern, "2024-03-05"},
      // milliseconds are floored, also before 1970
      {1709647629999, utc_timestamp_pattern, "2024-03-05T14:07:09Z"},
      {0, utc_timestamp_pattern, "1970-01-01T00:00:00Z"},
      {-1, utc_timestamp_pattern, "1969-12-31T23:59:59Z"},
      {-1000, utc_timestamp_pattern, "1969-12-31T23:59:59Z"},
      {-1001, utc_timestamp_pattern, "1969-12-31T23:59:58Z"},
      // the Gregorian calendar
      {951782400000, utc_timestamp_pattern, "2000-02-29T00:00:00Z"},
      {253402300799999, utc_timestamp_pattern, "9999-12-31T23:59:59Z"},
      {253402300800000, utc_day_pattern, "10000-01-01"},
      {-62167219200000, utc_day_pattern, "0000-01-01"},
      {-62167305600000, utc_day_pattern, "-0001-12-31"},
      // the representable range and beyond
      {8210266876799999, utc_timestamp_pattern, "262142-12-31T23:59:59Z"},
      {8210266876800000, utc_timestamp_pattern, std::nullopt},
      {-8334601228800000, utc_day_pattern, "-262143-01-01"},
      {-8334601228800001, utc_day_pattern, std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), utc_day_pattern, std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), utc_day_pattern, std::nullopt},
      // other characters stand for themselves
      {0, "%% at %H%M %q", "% at 0000 %q"},
  };
  // The extremes of the 64-bit type go through the same call, so they must give an empty result,
  // not a wrapped date.
  for (const auto& c : cases) {
    EXPECT_EQ(format_utc(c.unix_ms, c.pattern), c.expected) << c.unix_ms << " " << c.pattern;
  }
}

// The first value is exactly midnight, so one millisecond less belongs to the previous day. Where
// format_utc would give nothing, this one still returns a text, the question mark.
TEST(UtcTime, DayTextReplacesWhatCannotBeWritten) {
  EXPECT_EQ(format_day(1704412800000), "2024-01-05");
  EXPECT_EQ(format_day(1704412799999), "2024-01-04");
  EXPECT_EQ(format_day(std::numeric_limits<std::int64_t>::max()), "?");
}

}  // namespace
}  // namespace vlm::util
