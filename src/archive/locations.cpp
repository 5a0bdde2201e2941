#include "archive/locations.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "archive/backup_dirs.hpp"
#include "archive/settings.hpp"
#include "platform/folders.hpp"
#include "util/atomic_file.hpp"
#include "util/dir_fd.hpp"
#include "util/text.hpp"
#include "util/unicode_text.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

namespace {

constexpr const char* write_test_file_name = ".velmarinth-write-test";
constexpr const char* app_backups_folder_name = "backups";
constexpr const char* not_in_library = "That location isn't in the library.";

bool is_folder(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::optional<std::string> configured_default(const Settings& settings) {
  if (settings.default_location) return settings.default_location;
  if (!settings.locations.empty()) return settings.locations.front();
  return std::nullopt;
}

// A settings change whose caller wants only its success or its error.
std::expected<void, std::string> change_settings(const host::AppHandle& app, const SettingsChange& change) {
  auto saved = update_settings(app, change);
  if (!saved) return std::unexpected(saved.error());
  return {};
}

enum class Placement { first, last };

// Records `root` as a location and the default. Errors of the save are the caller's to drop.
void adopt_default(const host::AppHandle& app, const std::string& root, Placement placement) {
  (void)update_settings(app, [&](Settings& settings) -> std::expected<void, std::string> {
    if (!contains(settings.locations, root)) {
      if (placement == Placement::first) {
        settings.locations.insert(settings.locations.begin(), root);
      } else {
        settings.locations.push_back(root);
      }
    }
    settings.default_location = root;
    return {};
  });
}

bool holds_any_entry(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  return !error && entries != fs::directory_iterator();
}

// With no location configured: the application's own non-empty "backups" folder, then a
// "Velmarinth Backups" folder in Documents (unless it is synced by OneDrive), then in home.
std::expected<fs::path, std::string> choose_first_location(const host::AppHandle& app) {
  if (const auto config = platform::app_config_dir()) {
    const fs::path backups = *config / app_backups_folder_name;
    if (holds_any_entry(backups)) {
      adopt_default(app, path_text(backups), Placement::first);
      return backups;
    }
  }
  std::vector<fs::path> parents;
  if (const auto documents = platform::documents_dir();
      documents && util::unicode_lowercase(path_text(*documents)).find("onedrive") == std::string::npos) {
    parents.push_back(*documents);
  }
  if (const auto home = platform::home_dir()) parents.push_back(*home);
  for (const auto& parent : parents) {
    const fs::path root = parent / backups_folder_name;
    if (util::create_private_folders(root) || !is_folder(root)) continue;
    adopt_default(app, path_text(root), Placement::last);
    return root;
  }
  return std::unexpected(std::string("No archive location chosen yet. Pick a folder for your archives first."));
}

StorageInfo storage_info_of(const std::string& root) {
  StorageInfo info;
  info.path = root;
  info.missing = !is_folder(root);
  if (!info.missing) info.free_bytes = platform::volume_free_bytes(root);
  return info;
}

// A chosen folder that is itself a "Velmarinth Backups" folder (the one the page shows as a root,
// say) is the root; any other gets one inside it.
std::optional<fs::path> as_backups_folder(const fs::path& chosen) {
  fs::path folder = chosen;
  while (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();  // "x/" is x
  if (folder.filename() == backups_folder_name) return folder;
  return std::nullopt;
}

fs::path location_root_of(const fs::path& chosen) {
  return as_backups_folder(chosen).value_or(chosen / backups_folder_name);
}

// Whether a location being recorded takes the default from an existing one.
enum class DefaultChoice { keep_existing, always };

// Whether two paths reach one folder: the same device and inode.
std::optional<std::pair<dev_t, ino_t>> folder_identity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}

// The connected location of `locations` that is the folder `root` under another path, if any.
std::optional<std::string> location_of_same_folder(const std::vector<std::string>& locations, const fs::path& root) {
  const auto identity = folder_identity(root);
  if (!identity) return std::nullopt;
  for (const auto& location : locations) {
    if (folder_identity(location) == identity) return location;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> record_location(const host::AppHandle& app, std::string_view dir,
                                                        DefaultChoice choice) {
  auto root = prepare_location(dir);
  if (!root) return std::unexpected(root.error());
  std::string text = path_text(*root);
  auto saved = update_settings(app, [&](Settings& settings) -> std::expected<void, std::string> {
    // Settings of an earlier build may already hold the root nested inside this folder: choosing
    // the folder again keeps that location rather than adding its parent beside it.
    const std::string nested = path_text(*root / backups_folder_name);
    if (as_backups_folder(fs::path(dir)) && !contains(settings.locations, text) &&
        contains(settings.locations, nested)) {
      text = nested;
    }
    if (!contains(settings.locations, text)) {
      // A link, a bind mount or the same drive mounted twice reach one folder by two paths: kept
      // twice, its archives would pass for copies on two drives.
      if (const auto same = location_of_same_folder(settings.locations, *root)) {
        return std::unexpected("That folder is already a storage location (" + *same + ").");
      }
      settings.locations.push_back(text);
    }
    if (choice == DefaultChoice::always || !settings.default_location) settings.default_location = text;
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  return text;
}

}  // namespace

void to_json(Json& out, const StorageInfo& info) {
  out = Json::object();
  out["path"] = info.path;
  out["missing"] = info.missing;
  out["free_bytes"] = info.free_bytes;
}

void to_json(Json& out, const LocationStatus& status) {
  out = Json::object();
  out["root"] = status.root;
  out["connected"] = status.connected;
  out["is_default"] = status.is_default;
  out["free_bytes"] = status.free_bytes;
}

std::string path_text(const fs::path& path) { return util::utf8_lossy(path.native()); }

std::expected<fs::path, std::string> prepare_location(std::string_view dir) {
  const fs::path folder(dir);
  if (!is_folder(folder)) return std::unexpected("Not a folder: " + std::string(dir));
  const fs::path test_file = folder / write_test_file_name;
  if (auto written = util::write_file_atomic(test_file, "ok"); !written) {
    return std::unexpected("That location isn't writable: " + written.error());
  }
  std::error_code ignored;
  fs::remove(test_file, ignored);
  const fs::path root = location_root_of(folder);
  if (const std::error_code error = util::create_private_folders(root)) {
    return std::unexpected("Couldn't create the folder: " + platform::os_error_text(error));
  }
  return root;
}

std::optional<std::string> cloud_sync_hint(std::string_view dir) {
  const std::string lower = util::unicode_lowercase(dir);
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("mobile documents") || has("com~apple~clouddocs")) return "iCloud Drive";
  if (has("onedrive")) return "OneDrive";
  if (has("dropbox")) return "Dropbox";
  if (has("google drive") || has("googledrive") || has("my drive")) return "Google Drive";
  return std::nullopt;
}

// --- what other subsystems use ---

std::expected<fs::path, std::string> default_storage_root(const host::AppHandle& app) {
  const Settings settings = load_settings(app);
  // A default on an unplugged drive is not replaced by another location.
  if (const auto candidate = configured_default(settings)) {
    if (is_folder(*candidate)) return fs::path(*candidate);
    return std::unexpected("Archive location isn't available: " + *candidate + ". Is the drive connected?");
  }
  return choose_first_location(app);
}

std::expected<fs::path, std::string> device_storage_root(const host::AppHandle& app, std::string_view udid) {
  const Settings settings = load_settings(app);
  // An assignment stays in force even after its root was dropped from the locations.
  if (const auto found = settings.device_locations.find(std::string(udid)); found != settings.device_locations.end()) {
    if (is_folder(found->second)) return fs::path(found->second);
    return std::unexpected("This device's backup location isn't available: " + found->second +
                           ". Is the drive connected?");
  }
  return default_storage_root(app);
}

std::vector<std::string> location_roots(const host::AppHandle& app) { return load_settings(app).locations; }

std::vector<fs::path> connected_locations(const std::vector<std::string>& roots) {
  std::vector<fs::path> connected;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const auto& root : roots) {
    // Settings of an earlier version may hold one folder under two paths: it is one location.
    const auto identity = folder_identity(root);
    if (identity && seen.insert(*identity).second) connected.emplace_back(root);
  }
  return connected;
}

// --- the commands ---

std::expected<void, std::string> add_location(const host::AppHandle& app, std::string_view dir) {
  auto recorded = record_location(app, dir, DefaultChoice::keep_existing);
  if (!recorded) return std::unexpected(recorded.error());
  return {};
}

std::expected<StorageInfo, std::string> set_storage_dir(const host::AppHandle& app, std::string_view dir) {
  auto recorded = record_location(app, dir, DefaultChoice::always);
  if (!recorded) return std::unexpected(recorded.error());
  return storage_info_of(*recorded);
}

std::vector<LocationStatus> list_locations(const host::AppHandle& app) {
  const Settings settings = load_settings(app);
  const auto default_root = configured_default(settings);
  std::vector<LocationStatus> out;
  for (const auto& root : settings.locations) {
    LocationStatus status;
    status.root = root;
    status.connected = is_folder(root);
    status.is_default = default_root && *default_root == root;
    if (status.connected) status.free_bytes = platform::volume_free_bytes(root);
    out.push_back(std::move(status));
  }
  return out;
}

std::expected<void, std::string> forget_location(const host::AppHandle& app, std::string_view root) {
  // Device assignments, the archive index and the folder on disk are deliberately left alone.
  return change_settings(app, [&](Settings& settings) -> std::expected<void, std::string> {
    std::erase(settings.locations, root);
    if (settings.default_location == root) {
      settings.default_location =
          settings.locations.empty() ? std::nullopt : std::optional<std::string>(settings.locations.front());
    }
    return {};
  });
}

std::optional<StorageInfo> get_storage_info(const host::AppHandle& app) {
  const Settings settings = load_settings(app);
  if (const auto root = configured_default(settings)) return storage_info_of(*root);
  auto chosen = default_storage_root(app);
  if (!chosen) return std::nullopt;
  return storage_info_of(path_text(*chosen));
}

std::expected<void, std::string> set_device_location(const host::AppHandle& app, std::string_view udid,
                                                     std::string_view root) {
  return change_settings(app, [&](Settings& settings) -> std::expected<void, std::string> {
    if (!contains(settings.locations, root)) return std::unexpected(std::string(not_in_library));
    settings.device_locations[std::string(udid)] = std::string(root);
    return {};
  });
}

std::expected<void, std::string> set_default_location(const host::AppHandle& app, std::string_view root) {
  return change_settings(app, [&](Settings& settings) -> std::expected<void, std::string> {
    if (!contains(settings.locations, root)) return std::unexpected(std::string(not_in_library));
    settings.default_location = std::string(root);
    return {};
  });
}

std::expected<void, std::string> clear_device_location(const host::AppHandle& app, std::string_view udid) {
  return change_settings(app, [&](Settings& settings) -> std::expected<void, std::string> {
    settings.device_locations.erase(std::string(udid));
    return {};
  });
}

std::map<std::string, std::string> list_device_locations(const host::AppHandle& app) {
  return load_settings(app).device_locations;
}

}  // namespace vlm::archive
