#pragma once
// Archives and live backups across the storage locations: connected roots are read from disk at
// every call, offline roots are served from the cache archive-index.json in the application's
// configuration folder.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_info.hpp"
#include "archive_ops/known_backups.hpp"
#include "host/app_handle.hpp"

namespace vlm::archive {

struct LocationSnapshot {
  std::vector<ArchiveInfo> archives;  // as the last list_archives found them, newest first
  std::vector<KnownBackup> devices;   // as the last list_known_backups found them, in scan order

  bool operator==(const LocationSnapshot&) const = default;
};

struct Index {
  std::map<std::string, LocationSnapshot> locations;  // by root text, exactly as in settings.json

  bool operator==(const Index&) const = default;
};

// Newest first (largest created_ms), a stable sort.
void sort_archives(std::vector<ArchiveInfo>& archives);

// Every folder archives/<udid>/<timestamp> below the root whose archive.json names that same
// archive, with `location` the root's text, `connected` true and its `copy_id`, newest first; no
// level below the root is followed through a link. Never fails.
std::vector<ArchiveInfo> scan_archives(const std::filesystem::path& root);

// A folder below <root>/archives/<name> whose archive.json names another archive than the folder
// does ("<timestamp> (copy)", a name with a line break, a device folder "My Phone"): not an
// archive, but shown so the user can remove it. A name may hold any byte but "/": the page shows
// it escaped (util::escaped_utf8: "\xNN" for a byte that is not UTF-8, or a control character) and
// sends back the handle, the name's bytes in hexadecimal, to remove it.
struct StrayArchiveFolder {
  std::string location;       // the root's text
  std::string udid;           // the device folder's name, escaped
  std::string folder;         // the folder's own name, escaped
  std::string named_id;       // the id its archive.json gives, escaped
  std::string udid_handle;    // the device folder's name, its bytes in hexadecimal
  std::string folder_handle;  // the folder's name, its bytes in hexadecimal

  bool operator==(const StrayArchiveFolder&) const = default;
};

// The stray record of names read as bytes.
StrayArchiveFolder stray_of(const std::string& location, const std::string& udid, const std::string& folder,
                            const std::string& named_id);

void to_json(Json& out, const StrayArchiveFolder& stray);

// The strays of one root, by device folder and name; of every connected location, in settings order.
std::vector<StrayArchiveFolder> scan_stray_archive_folders(const std::filesystem::path& root);
std::vector<StrayArchiveFolder> list_stray_archives(const host::AppHandle& app);

// The cache file's text and back: an error anywhere makes the whole file unreadable.
std::expected<Index, std::string> parse_archive_index(std::string_view text);
std::string encode_archive_index(const Index& index);

std::optional<std::filesystem::path> archive_index_path(const host::AppHandle& app);
Index load_archive_index(const host::AppHandle& app);
void save_archive_index(const host::AppHandle& app, const Index& index);

// The snapshot under `root`, inserted empty when absent.
LocationSnapshot& index_location_entry(Index& index, const std::string& root);

// --- the commands ---
std::vector<ArchiveInfo> list_archives(const host::AppHandle& app);
std::vector<KnownBackup> list_known_backups(const host::AppHandle& app);

}  // namespace vlm::archive
