#pragma once
// The release description that the update endpoint serves, and the two values read from it that
// need rules of their own: the semantic version and the publication date.
//
// The description is one JSON object:
//   {
//     "version": "1.2.0",                        semantic version of the release
//     "notes": "What changed" | null,            optional
//     "pub_date": "2025-06-01T08:05:09.25+02:00" | null,   optional, RFC 3339
//     "platforms": {
//       "linux-x86_64": { "url": "https://…/velmarinth-1.2.0-linux-x86_64.tar.gz",
//                         "signature": "<Base64 of the package's .minisig file>" }
//     }
//   }
// Members not listed are ignored; a repeated member is an error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::app {

// A version as semantic versioning 2.0.0 defines it; build metadata takes no part in comparisons.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;
  std::string build;

  static std::optional<SemanticVersion> parse(std::string_view text);
};

// Negative, zero or positive as `a` has lower, equal or higher precedence than `b`.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// A moment with its UTC offset, as an RFC 3339 time stamp gives it.
struct ReleaseDate {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
  int offset_seconds = 0;  // east of UTC is positive

  static std::optional<ReleaseDate> parse_rfc3339(std::string_view text);
};

// "2025-06-01 8:05:09.25 +02:00:00": the date, the unpadded hour, the fraction without trailing
// zeros (at least one digit) and the offset's hours, minutes and seconds.
std::string format_release_date(const ReleaseDate& date);

struct ReleaseDescription {
  std::string version;  // as the description gives it
  SemanticVersion parsed_version;
  std::optional<std::string> notes;
  std::optional<ReleaseDate> date;
  std::string package_url;
  std::string signature;
};

// Reads the description and picks the package for `target` (for example "linux-x86_64").
std::expected<ReleaseDescription, std::string> parse_release_description(std::string_view text,
                                                                         std::string_view target);

// The package target of this build: "linux-" and the processor architecture.
std::string_view current_update_target();

}  // namespace vlm::app
