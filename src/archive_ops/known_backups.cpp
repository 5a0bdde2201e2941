/*
 * Finds the live device backups lying directly under a location root and turns their records to
 * and from JSON. The scan takes each real subfolder, decides whether it is a backup, gathers its
 * device texts and last backup date from its plists, and returns the records newest first. On the
 * JSON side, writing adds an id derived from the other fields, and reading checks each field's
 * type and answers with an error text at the first bad one. The functions share no state and can
 * be called in any order.
 */
#include "archive_ops/known_backups.hpp"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "archive/archive_info.hpp"
#include "archive/backup_dirs.hpp"
#include "backup/open_backup.hpp"
#include "backup/plist.hpp"
#include "util/text.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

// Any failure gives no date: an unreadable Status.plist, a root that is not a dictionary, a
// missing Date or one before 1970. The division drops the part below a millisecond, so
// 1700000000123456 microseconds become 1700000000123.
std::optional<std::int64_t> status_date_ms(const fs::path& dir) {
  auto document = backup::PlistDocument::read_file(dir / "Status.plist");
  if (!document || !document->root().is_dict()) return std::nullopt;
  const auto micros = document->root().get("Date").unix_date_micros();
  if (!micros || *micros < 0) return std::nullopt;
  return *micros / 1000;
}

namespace {

bool is_backup_folder(const fs::path& dir, bool encrypted) {
  // An encrypted folder counts without being opened, because the open below is given no keys.
  if (encrypted) return true;
  // Opened only to learn whether it is a backup; let go again at once.
  return backup::open_backup_dir(dir, std::nullopt).has_value();
}

std::string field_error(std::string_view field, std::string_view expected) {
  return fmt::format("`{}` must be {}", field, expected);
}

}  // namespace

// Passes each text that is present through listed_name and leaves absent ones absent, so a missing
// name stays distinct from an empty one.
BackupDeviceInfo listed_device_info(BackupDeviceInfo info) {
  const auto listed = [](std::optional<std::string>& text) {
    if (text) text = listed_name(*text);
  };
  listed(info.device_name);
  listed(info.product_type);
  listed(info.product_version);
  return info;
}

// Returns the texts as Info.plist holds them; a caller that shows them passes the result through
// listed_device_info, as the scan does. An unreadable plist gives a record with its fields unset,
// not an error.
BackupDeviceInfo read_backup_device_info(const fs::path& dir) {
  BackupDeviceInfo info;
  auto document = backup::PlistDocument::read_file(dir / "Info.plist");
  if (!document || !document->root().is_dict()) return info;
  const auto root = document->root();
  info.device_name = root.get("Device Name").text();
  info.product_type = root.get("Product Type").text();
  info.product_version = root.get("Product Version").text();
  return info;
}

void to_json(Json& out, const KnownBackup& backup) {
  out = Json::object();
  out["udid"] = backup.udid;
  out["device_name"] = backup.device_name;
  out["product_type"] = backup.product_type;
  out["product_version"] = backup.product_version;
  out["last_backup_date_ms"] = backup.last_backup_date_ms;
  out["encrypted"] = backup.encrypted;
  out["connected"] = backup.connected;
  out["location"] = backup.location;
  out["older"] = backup.older;
  out["unfinished"] = backup.unfinished;
  out["last_finished_ms"] = backup.last_finished_ms;
  // Only an older copy with a known location gets an id naming that location; otherwise the bare
  // udid stands for the backup, even for an older one whose location is unset.
  out["id"] = backup.older && backup.location ? live_copy_id(backup.udid, *backup.location) : backup.udid;
}

// These names must match the keys to_json writes, id included, so a field added there has to be
// added here too.
bool is_known_backup_field(std::string_view key) {
  static constexpr std::string_view fields[] = {
      "udid",      "device_name", "product_type", "product_version", "last_backup_date_ms", "encrypted",
      "connected", "location",    "older",        "unfinished",      "last_finished_ms",    "id"};
  return std::ranges::find(fields, key) != std::end(fields);
}

// Only udid and encrypted are required. Texts, dates and the location may be missing or null,
// while the other flags may be missing but not null. An id in the input is not read, since to_json
// derives it again.
std::expected<KnownBackup, std::string> known_backup_from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("a known backup must be an object"));
  KnownBackup backup;
  const auto udid = value.find("udid");
  if (udid == value.end()) return std::unexpected(std::string("missing field `udid`"));
  if (!udid->is_string()) return std::unexpected(field_error("udid", "a string"));
  backup.udid = udid->get<std::string>();

  const std::pair<const char*, std::optional<std::string>*> texts[] = {{"device_name", &backup.device_name},
                                                                       {"product_type", &backup.product_type},
                                                                       {"product_version", &backup.product_version}};
  // Texts go through listed_name here as well, so a record read from JSON gets the same treatment
  // as a scanned one.
  for (const auto& [name, target] : texts) {
    const auto found = value.find(name);
    if (found == value.end() || found->is_null()) continue;
    if (!found->is_string()) return std::unexpected(field_error(name, "a string or null"));
    *target = listed_name(found->get_ref<const std::string&>());
  }
  for (const auto& [name, target] : {std::pair{"last_backup_date_ms", &backup.last_backup_date_ms},
                                     std::pair{"last_finished_ms", &backup.last_finished_ms}}) {
    const auto date = value.find(name);
    if (date == value.end() || date->is_null()) continue;
    // The unsigned case comes first because is_number_integer is also true for unsigned numbers,
    // and a large one would wrap to a negative date. 9223372036854775807 is still accepted,
    // 9223372036854775808 is refused, and a fraction such as 1.5 falls through to the last error.
    if (date->is_number_unsigned()) {
      const auto number = date->get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(field_error(name, "a signed 64-bit integer or null"));
      }
      *target = static_cast<std::int64_t>(number);
    } else if (date->is_number_integer()) {
      *target = date->get<std::int64_t>();
    } else {
      return std::unexpected(field_error(name, "a signed 64-bit integer or null"));
    }
  }
  if (const auto location = value.find("location"); location != value.end() && !location->is_null()) {
    if (!location->is_string()) return std::unexpected(field_error("location", "a string or null"));
    backup.location = location->get<std::string>();
  }
  const auto encrypted = value.find("encrypted");
  if (encrypted == value.end()) return std::unexpected(std::string("missing field `encrypted`"));
  if (!encrypted->is_boolean()) return std::unexpected(field_error("encrypted", "true or false"));
  backup.encrypted = encrypted->get<bool>();
  for (const auto& [name, target] : {std::pair{"connected", &backup.connected}, std::pair{"older", &backup.older},
                                     std::pair{"unfinished", &backup.unfinished}}) {
    const auto flag = value.find(name);
    if (flag == value.end()) continue;
    if (!flag->is_boolean()) return std::unexpected(field_error(name, "true or false"));
    *target = flag->get<bool>();
  }
  return backup;
}

// Newest first, undated last: dates 100, none, 300 become 300, 100, none. Two undated backups
// compare as equal, which keeps the ordering valid, and the stable sort leaves ties in their
// incoming order.
void sort_known_backups(std::vector<KnownBackup>& backups) {
  std::ranges::stable_sort(backups, [](const KnownBackup& a, const KnownBackup& b) {
    if (!a.last_backup_date_ms || !b.last_backup_date_ms) {
      return a.last_backup_date_ms.has_value() && !b.last_backup_date_ms.has_value();
    }
    return *a.last_backup_date_ms > *b.last_backup_date_ms;
  });
}

// A root that cannot be opened gives an empty list, and an error partway through keeps the backups
// found so far.
std::vector<KnownBackup> scan_known_backups(const fs::path& root) {
  std::vector<KnownBackup> found;
  std::error_code error;
  fs::directory_iterator entries(root, error);
  if (error) return found;
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) break;
    const fs::path dir = entries->path();
    // is_directory follows links, so the separate link test is what keeps them out. An entry whose
    // kind cannot be read is skipped.
    std::error_code kind_error;
    // A link is no live backup of this location: another user who can write it may point one at
    // any backup, whose files an archive would then copy in.
    if (entries->is_symlink(kind_error) || !fs::is_directory(dir, kind_error)) continue;
    // The folder's name becomes the record's udid without a check of its form. It must be valid
    // UTF-8 because it ends up in JSON text.
    const std::string name = dir.filename().string();
    // A live backup being removed under its marked name is no longer the device's.
    if (!util::is_valid_utf8(name) || name.starts_with('.')) continue;
    const bool encrypted = backup::backup_is_encrypted(dir);
    if (!is_backup_folder(dir, encrypted)) continue;
    auto device = listed_device_info(read_backup_device_info(dir));
    // The location and the older and unfinished marks are not set here, so to_json would give such
    // a record its bare udid as id until a caller fills them in.
    found.push_back(KnownBackup{
        .udid = name,
        .device_name = std::move(device.device_name),
        .product_type = std::move(device.product_type),
        .product_version = std::move(device.product_version),
        .last_backup_date_ms = status_date_ms(dir),
        .encrypted = encrypted,
        .connected = true,
    });
  }
  sort_known_backups(found);
  return found;
}

}  // namespace vlm::archive
