#pragma once
// ArchiveInfo: the content of archive.json, an item of the archive listing and its cache.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace vlm::archive {

// Larger archive.json files are refused unread: a real one holds about a kilobyte, and a huge one
// would cost every listing its parse time and memory.
inline constexpr std::size_t archive_record_max_bytes = 4 * 1024 * 1024;

struct ArchiveInfo {
  std::string id{};  // <udid>@<timestamp>
  std::string udid{};
  std::string timestamp{};  // YYYY-MM-DD_HHMMSS, also the folder name
  std::int64_t created_ms = 0;
  std::int64_t message_count = 0;
  std::optional<std::int64_t> conversation_count{};     // none when counting failed
  std::optional<std::int64_t> visible_message_count{};  // none when counting failed
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  bool encrypted = false;
  std::string location{};  // the root a listing found it under; "" in archive.json as made
  bool connected = false;  // found on a location connected now
  // The name the archived backup's Info.plist gives its device; filled by the listing, so the page
  // can name a device that is not connected. archive.json as made has none.
  std::optional<std::string> device_name{};
  // The id that names this copy where it is (<id>@<location key>): the same archive may be kept in
  // several locations. Filled by whoever knows the location; never stored in archive.json.
  std::optional<std::string> copy_id{};

  bool operator==(const ArchiveInfo&) const = default;
};

// A name read from a file (a record's `device_name`, Info.plist's "Device Name") as it may be
// listed: ill-formed UTF-8 replaced, control characters (C0, DEL, C1) dropped, white space trimmed
// from both ends; none when nothing is left.
std::optional<std::string> listed_name(std::string_view raw);

// One stored record. Unknown keys are skipped, missing optional fields take their defaults, and a
// missing required field, a wrong type or an out-of-range number is an error naming the field.
std::expected<ArchiveInfo, std::string> archive_info_from_json(const Json& value);

// One of the twelve field names: the keys of a record that may not be given twice.
bool is_archive_info_field(std::string_view key);

// The bytes of one archive.json: a single object, only white space after it. A field given twice
// is an error; an unknown key may repeat and is skipped.
std::expected<ArchiveInfo, std::string> parse_archive_info(std::string_view text);

// The twelve fields of archive.json in declaration order, absent counts as null; `device_name`
// and `copy_id` follow them only when there is one.
void to_json(Json& out, const ArchiveInfo& info);
std::string to_pretty_json(const ArchiveInfo& info);
std::string to_compact_json(const ArchiveInfo& info);

}  // namespace vlm::archive
