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
  bool connected = false;  // true for a record of a scan, false for one served from the cache

  bool operator==(const KnownBackup&) const = default;
};

// All seven keys in field order, absent values as null.
void to_json(Json& out, const KnownBackup& backup);

// A cached record: `udid` and `encrypted` required, the four optional fields may be missing or
// null, a missing `connected` reads false, unknown keys are skipped, a wrong type is an error.
std::expected<KnownBackup, std::string> known_backup_from_json(const Json& value);

// One of the seven field names of a cached record.
bool is_known_backup_field(std::string_view key);

// Dated records first, latest first; undated after them; a stable sort.
void sort_known_backups(std::vector<KnownBackup>& backups);

// The live backups in `root` (folders that open as a backup without keys, or say they are
// encrypted), sorted as above. Never fails: a root that cannot be listed gives none.
std::vector<KnownBackup> scan_known_backups(const std::filesystem::path& root);

}  // namespace vlm::archive
