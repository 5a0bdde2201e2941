#pragma once
// Backup identifiers and the folders they name, across the storage locations.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.hpp"
#include "util/unique_fd.hpp"

namespace vlm::archive {

struct BackupId {
  std::string udid;
  std::optional<std::string> timestamp;     // present for an archive
  std::optional<std::string> location_key;  // present for an archive named with its location
};

// "<udid>", "<udid>@<timestamp>", or "<udid>@<timestamp>@<location key>" for one copy of an
// archive that may be kept in several locations; "<udid>@@<location key>" names the live backup
// the device left in that location when it is not the device's current one.
std::expected<BackupId, std::string> parse_backup_id(std::string_view id);

// The short name of a location root (its text as settings.json holds it) inside copy ids: the
// first 16 hexadecimal digits of the text's SHA-256.
std::string location_key(std::string_view root_text);

// The id that names the copy of archive `archive_id` ("<udid>@<timestamp>") kept under `root_text`.
std::string archive_copy_id(std::string_view archive_id, std::string_view root_text);

// The id of the live backup of `udid` kept under `root_text` ("<udid>@@<location key>").
std::string live_copy_id(std::string_view udid, std::string_view root_text);

// Where the backup run writes the device's live backup, as the settings name it (the device's own
// location, else the default), connected or not; nothing when no location is configured.
std::optional<std::filesystem::path> configured_device_root(const host::AppHandle& app, std::string_view udid);

// Whether a live backup folder holds a backup's file index (Manifest.db, or Manifest.mbdb of an
// older backup), as a plain non-empty file: a first backup cut short has none.
bool holds_backup_files(const std::filesystem::path& dir);

// The root, of `connected` (in settings order), whose <root>/<udid> is the device's current live
// backup: the one the backup run writes (`device_root`) when its folder holds a backup, else the
// first whose folder holds one, else the first that has a folder for the device. A folder on any
// other root is an older live backup.
std::optional<std::filesystem::path> current_live_root(const std::vector<std::filesystem::path>& connected,
                                                       const std::optional<std::filesystem::path>& device_root,
                                                       std::string_view udid);

// How an archive id without a location picks among several copies: reading takes the copy of the
// default location (else the first in settings order); verifying and deleting need one copy.
enum class PlainArchiveId { prefer_default, need_single };

// The archive folder <root>/archives/<udid>/<timestamp>, opened level by level below the root (which
// may be a link, as the user chose it) without following a link: through a link at `archives`, the
// device or the archive level, another location's archive (or any folder) would pass for a copy
// kept here. Error: the text of util::link_refusal_text for the linked level, or none when the
// folder is not there.
std::expected<util::UniqueFd, std::optional<std::string>> open_archive_folder(const std::filesystem::path& root,
                                                                              std::string_view udid,
                                                                              std::string_view timestamp);

// The root, of `roots` (connected, in settings order), that holds the archive the parsed id names:
// with a location key, the root of that key; without one, the only copy or the copy `rule` picks.
// A copy is only a folder reached without a link below its root (open_archive_folder), and one
// folder reached from two roots is one copy. Fails with "That archive no longer exists.", the
// link's refusal for a copy named by its key, or, for a plain id of several copies that needs a
// single one, a sentence naming them.
std::expected<std::filesystem::path, std::string> archive_copy_root(
    const std::vector<std::filesystem::path>& roots, const BackupId& id, PlainArchiveId rule,
    const std::optional<std::filesystem::path>& default_root = std::nullopt);

// The device's current live backup <root>/<udid> (current_live_root), the live backup of the
// location a key names, or the first existing folder <root>/archives/<udid>/<timestamp> over the
// connected storage locations in settings order. Parts that are not identifier characters are
// refused with the texts of parse_backup_id, so no caller can name a folder outside the layout.
// An archive named without a location is the copy of the default location when several hold it.
std::expected<std::filesystem::path, std::string> locate_backup_dir(
    const host::AppHandle& app, std::string_view udid, std::optional<std::string_view> timestamp,
    std::optional<std::string_view> location_key = std::nullopt);

// The backup's folder over the connected storage locations, in settings order.
std::expected<std::filesystem::path, std::string> resolve_backup_dir(const host::AppHandle& app, std::string_view id);

// The default location as settings.json names it (else its first location), without choosing one
// where it names none.
std::optional<std::filesystem::path> configured_default_root(const host::AppHandle& app);

std::expected<std::filesystem::path, std::string> default_storage_root(const host::AppHandle& app);
std::expected<std::filesystem::path, std::string> device_storage_root(const host::AppHandle& app,
                                                                      std::string_view udid);

// The storage location roots of the settings, in their order.
std::vector<std::string> location_roots(const host::AppHandle& app);

// The roots that exist as folders now, in the same order; a root that is the same folder as an
// earlier one (a link to it, a bind mount: the same device and inode) is left out, as one folder is
// one location.
std::vector<std::filesystem::path> connected_locations(const std::vector<std::string>& roots);

// Fills in an archive record's missing counts; never reports.
void backfill_archive_counts(const host::AppHandle& app, std::string_view archive_id, std::uint64_t conversation_count,
                             std::int64_t visible_message_count);

}  // namespace vlm::archive
