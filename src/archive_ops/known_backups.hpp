#pragma once
// Live backups: the device folders directly inside a storage location root, each described by its
// Info.plist, Status.plist and Manifest.plist.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace vlm::archive {

struct BackupDeviceInfo {
  std::optional<std::string> device_name;      // Info.plist "Device Name"
  std::optional<std::string> product_type;     // "Product Type"
  std::optional<std::string> product_version;  // "Product Version" (the iOS version)

  bool operator==(const BackupDeviceInfo&) const = default;
};

// The three texts of <dir>/Info.plist; a field is absent unless its key holds a text. Never fails.
BackupDeviceInfo read_backup_device_info(const std::filesystem::path& dir);

// The texts as the page lists them (`listed_name` of each); the verified export records them as
// stored.
BackupDeviceInfo listed_device_info(BackupDeviceInfo info);

struct KnownBackup {
  std::string udid;  // the folder name
  std::optional<std::string> device_name;
  std::optional<std::string> product_type;
  std::optional<std::string> product_version;
  std::optional<std::int64_t> last_backup_date_ms;  // Status.plist "Date", Unix milliseconds
  bool encrypted = false;
  bool connected = false;               // true for a record of a scan, false for one served from the cache
  std::optional<std::string> location;  // the root's text, set by the listing
  // A live backup the device left on another location than the one its backups now go to: listed
  // beside the current one and named "<udid>@@<location key>" (`id` in the JSON form).
  bool older = false;
  // Its last backup run did not finish (unfinished_runs.hpp); the date of the last one that did.
  bool unfinished = false;
  std::optional<std::int64_t> last_finished_ms;

  bool operator==(const KnownBackup&) const = default;
};

// Every key in field order, absent values as null, and `id`: the backup id that names the record
// ("<udid>", or the older live backup's "<udid>@@<location key>").
void to_json(Json& out, const KnownBackup& backup);

// A cached record: `udid` and `encrypted` required, the optional fields may be missing or null,
// a missing `connected`, `older` or `unfinished` reads false, unknown keys are skipped, a wrong
// type is an error.
std::expected<KnownBackup, std::string> known_backup_from_json(const Json& value);

// One of the field names of a cached record.
bool is_known_backup_field(std::string_view key);

// Dated records first, latest first; undated after them; a stable sort.
void sort_known_backups(std::vector<KnownBackup>& backups);

// The live backups in `root` (folders that open as a backup without keys, or say they are
// encrypted), sorted as above. Never fails: a root that cannot be listed gives none.
std::vector<KnownBackup> scan_known_backups(const std::filesystem::path& root);

// Status.plist's "Date" in the folder as Unix milliseconds, when it holds one from 1970 on.
std::optional<std::int64_t> status_date_ms(const std::filesystem::path& dir);

}  // namespace vlm::archive
