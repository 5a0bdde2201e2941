#include "archive_ops/archive_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "archive/backup_dirs.hpp"
#include "archive/locations.hpp"
#include "archive/settings.hpp"
#include "archive_ops/unfinished_runs.hpp"
#include "util/atomic_file.hpp"
#include "util/dir_fd.hpp"
#include "util/file_lock.hpp"
#include "util/text.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

namespace {

// Held from the load to the save of archive-index.json, so two listings running together, in this
// process or another, cannot drop each other's half of the cache.
std::optional<util::FileGuard> index_guard(const host::AppHandle& app) {
  const auto path = archive_index_path(app);
  if (!path) return std::nullopt;
  return std::optional<util::FileGuard>(std::in_place, *path);
}

std::expected<LocationSnapshot, std::string> snapshot_from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("a location snapshot must be an object"));
  LocationSnapshot snapshot;
  if (const auto archives = value.find("archives"); archives != value.end()) {
    if (!archives->is_array()) return std::unexpected(std::string("`archives` must be an array"));
    for (const auto& element : *archives) {
      auto info = archive_info_from_json(element);
      if (!info) return std::unexpected(info.error());
      snapshot.archives.push_back(std::move(*info));
    }
  }
  if (const auto devices = value.find("devices"); devices != value.end()) {
    if (!devices->is_array()) return std::unexpected(std::string("`devices` must be an array"));
    for (const auto& element : *devices) {
      auto backup = known_backup_from_json(element);
      if (!backup) return std::unexpected(backup.error());
      snapshot.devices.push_back(std::move(*backup));
    }
  }
  return snapshot;
}

// The members the cache file names: "locations"; under it any root, whose repeat keeps the later
// snapshot; a snapshot's two lists; the fields of their records.
bool is_index_member(std::span<const std::string> path, std::string_view key) {
  if (path.empty()) return key == "locations";
  if (path[0] != "locations") return false;
  if (path.size() == 2) return key == "archives" || key == "devices";
  if (path.size() != 4 || path[3] != "[]") return false;
  if (path[2] == "archives") return is_archive_info_field(key);
  if (path[2] == "devices") return is_known_backup_field(key);
  return false;
}

// A root that exists as a folder now (connected, or the same folder as a connected root).
bool is_connected_folder(const std::string& root) {
  std::error_code ignored;
  return fs::is_directory(fs::path(root), ignored);
}

}  // namespace

void sort_archives(std::vector<ArchiveInfo>& archives) {
  std::ranges::stable_sort(archives,
                           [](const ArchiveInfo& a, const ArchiveInfo& b) { return a.created_ms > b.created_ms; });
}

namespace {

// An archive found on disk, with the folder's device and inode: one folder reached from two
// locations (a bind mount of one's `archives` inside the other) is one copy.
struct FoundArchive {
  ArchiveInfo info;
  std::pair<dev_t, ino_t> folder;
};

// Every folder two levels below <root>/archives that holds a readable archive.json: an archive when
// the record names the folder it lies in (archives/<udid>/<timestamp>), else a stray (a copy of an
// archive folder under another name, say) that must not pass for a second copy of the archive.
// Below the root (which may be a link, as the user chose it) no level is followed through a link:
// a link at `archives`, a device or an archive would show another location's archive as a copy
// kept here. Names are read as bytes and kept so.
void scan_archive_folders(const fs::path& root, std::vector<FoundArchive>* archives_found,
                          std::vector<StrayArchiveFolder>* strays_found) {
  const std::string location = path_text(root);
  const util::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return;
  auto archives_fd = util::open_folder_at(root_fd.get(), "archives");
  if (!archives_fd) return;
  for (const auto& device_folder : util::names_in(archives_fd->get()).value_or(std::vector<std::string>{})) {
    if (device_folder.starts_with('.')) continue;
    auto device_fd = util::open_folder_at(archives_fd->get(), device_folder);
    if (!device_fd) continue;
    for (const auto& folder : util::names_in(device_fd->get()).value_or(std::vector<std::string>{})) {
      // A build, an import or a deletion under way (or left by a killed process) is no archive.
      if (folder.starts_with('.')) continue;
      auto folder_fd = util::open_folder_at(device_fd->get(), folder);
      if (!folder_fd) continue;
      const auto bytes = util::read_file(util::folder_fd_path(folder_fd->get()) / "archive.json",
                                         {.final_link = util::FinalLink::refuse, .max_size = archive_record_max_bytes});
      if (!bytes) continue;
      auto info = parse_archive_info(*bytes);
      if (!info) continue;
      const bool named_here = info->udid == device_folder && info->timestamp == folder &&
                              info->id == device_folder + "@" + folder && parse_backup_id(info->id).has_value();
      if (!named_here) {
        if (strays_found) strays_found->push_back(stray_of(location, device_folder, folder, info->id));
        continue;
      }
      if (!archives_found) continue;
      struct stat identity {};
      if (::fstat(folder_fd->get(), &identity) != 0) continue;
      info->location = location;
      info->connected = true;
      info->copy_id = archive_copy_id(info->id, location);
      // The archive keeps its backup's Info.plist, which names the device even when it is away.
      if (!info->device_name) {
        info->device_name =
            listed_device_info(read_backup_device_info(root / "archives" / device_folder / folder)).device_name;
      }
      archives_found->push_back({std::move(*info), {identity.st_dev, identity.st_ino}});
    }
  }
}

// The archives of the connected roots, each folder once, newest first.
std::vector<ArchiveInfo> scan_connected_archives(const std::vector<fs::path>& roots,
                                                 std::map<std::string, std::vector<ArchiveInfo>>* by_root) {
  std::vector<ArchiveInfo> listed;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const auto& root : roots) {
    std::vector<FoundArchive> found;
    scan_archive_folders(root, &found, nullptr);
    std::vector<ArchiveInfo> kept;
    for (auto& archive : found) {
      if (seen.insert(archive.folder).second) kept.push_back(std::move(archive.info));
    }
    sort_archives(kept);
    if (by_root) (*by_root)[path_text(root)] = kept;
    listed.insert(listed.end(), kept.begin(), kept.end());
  }
  return listed;
}

}  // namespace

std::vector<ArchiveInfo> scan_archives(const fs::path& root) { return scan_connected_archives({root}, nullptr); }

StrayArchiveFolder stray_of(const std::string& location, const std::string& udid, const std::string& folder,
                            const std::string& named_id) {
  return StrayArchiveFolder{.location = location,
                            .udid = util::escaped_utf8(udid),
                            .folder = util::escaped_utf8(folder),
                            .named_id = util::escaped_utf8(named_id),
                            .udid_handle = util::hex_of_bytes(udid),
                            .folder_handle = util::hex_of_bytes(folder)};
}

void to_json(Json& out, const StrayArchiveFolder& stray) {
  out = Json::object();
  out["location"] = stray.location;
  out["udid"] = stray.udid;
  out["folder"] = stray.folder;
  out["named_id"] = stray.named_id;
  out["udid_handle"] = stray.udid_handle;
  out["folder_handle"] = stray.folder_handle;
}

std::vector<StrayArchiveFolder> scan_stray_archive_folders(const fs::path& root) {
  std::vector<StrayArchiveFolder> found;
  scan_archive_folders(root, nullptr, &found);
  std::ranges::sort(found, [](const StrayArchiveFolder& a, const StrayArchiveFolder& b) {
    return std::tie(a.udid_handle, a.folder_handle) < std::tie(b.udid_handle, b.folder_handle);
  });
  return found;
}

std::vector<StrayArchiveFolder> list_stray_archives(const host::AppHandle& app) {
  std::vector<StrayArchiveFolder> listed;
  for (const auto& root : connected_locations(location_roots(app))) {
    auto found = scan_stray_archive_folders(root);
    listed.insert(listed.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return listed;
}

std::expected<Index, std::string> parse_archive_index(std::string_view text) {
  auto document = util::parse_json(text, is_index_member);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object()) return std::unexpected(std::string("the index must be an object"));
  Index index;
  const auto locations = document->find("locations");
  if (locations == document->end()) return index;
  if (!locations->is_object()) return std::unexpected(std::string("`locations` must be an object"));
  for (const auto& [root, value] : locations->items()) {
    auto snapshot = snapshot_from_json(value);
    if (!snapshot) return std::unexpected(snapshot.error());
    index.locations[root] = std::move(*snapshot);
  }
  return index;
}

std::string encode_archive_index(const Index& index) {
  Json locations = Json::object();
  for (const auto& [root, snapshot] : index.locations) {
    Json entry = Json::object();
    entry["archives"] = Json::array();
    for (const auto& info : snapshot.archives) entry["archives"].push_back(Json(info));
    entry["devices"] = Json::array();
    for (const auto& backup : snapshot.devices) entry["devices"].push_back(Json(backup));
    locations[root] = std::move(entry);
  }
  Json document = Json::object();
  document["locations"] = std::move(locations);
  return util::to_pretty_json(document);
}

std::optional<fs::path> archive_index_path(const host::AppHandle& app) {
  auto settings = settings_path(app);
  if (!settings) return std::nullopt;
  return settings->parent_path() / "archive-index.json";
}

Index load_archive_index(const host::AppHandle& app) {
  const auto path = archive_index_path(app);
  if (!path) return {};
  const auto bytes = util::read_file(*path);
  if (!bytes) return {};
  auto index = parse_archive_index(*bytes);
  return index ? std::move(*index) : Index{};
}

void save_archive_index(const host::AppHandle& app, const Index& index) {
  const auto path = archive_index_path(app);
  if (!path) return;
  // Written whole under a temporary name: a torn file would read as empty and lose the lists of
  // every offline location.
  (void)util::write_file_atomic(*path, encode_archive_index(index));
}

LocationSnapshot& index_location_entry(Index& index, const std::string& root) { return index.locations[root]; }

std::vector<ArchiveInfo> list_archives(const host::AppHandle& app) {
  const auto guard = index_guard(app);
  Index index = load_archive_index(app);
  std::map<std::string, std::vector<ArchiveInfo>> by_root;
  std::vector<ArchiveInfo> listed = scan_connected_archives(connected_locations(location_roots(app)), &by_root);
  for (auto& [key, found] : by_root) index_location_entry(index, key).archives = std::move(found);
  for (const auto& root : location_roots(app)) {
    // A root that is there is listed above, or is the same folder as one listed above.
    if (by_root.contains(root) || is_connected_folder(root)) continue;
    const auto entry = index.locations.find(root);
    if (entry == index.locations.end()) continue;
    for (ArchiveInfo info : entry->second.archives) {
      info.location = root;
      info.connected = false;
      info.copy_id = archive_copy_id(info.id, root);
      listed.push_back(std::move(info));
    }
  }
  save_archive_index(app, index);
  sort_archives(listed);
  return listed;
}

std::vector<KnownBackup> list_known_backups(const host::AppHandle& app) {
  const auto guard = index_guard(app);
  Index index = load_archive_index(app);
  const auto roots = location_roots(app);
  const auto connected = connected_locations(roots);
  const auto config = config_folder(app);
  const auto runs = config ? unfinished_runs(*config) : std::vector<UnfinishedRun>{};
  std::vector<KnownBackup> found_everywhere;  // in settings order, connected locations first
  std::set<std::string> connected_roots;
  for (const auto& root : connected) {
    const std::string key = path_text(root);
    connected_roots.insert(key);
    auto found = scan_known_backups(root);
    for (auto& backup : found) {
      backup.location = key;
      const auto run = std::ranges::find_if(
          runs, [&](const UnfinishedRun& kept) { return kept.location == key && kept.udid == backup.udid; });
      backup.unfinished = run != runs.end();
      backup.last_finished_ms = run != runs.end() ? run->last_finished_ms : std::nullopt;
    }
    index_location_entry(index, key).devices = found;
    found_everywhere.insert(found_everywhere.end(), found.begin(), found.end());
  }
  for (const auto& root : roots) {
    if (connected_roots.contains(root) || is_connected_folder(root)) continue;
    const auto entry = index.locations.find(root);
    if (entry == index.locations.end()) continue;
    for (KnownBackup backup : entry->second.devices) {
      backup.connected = false;
      backup.location = root;
      found_everywhere.push_back(std::move(backup));
    }
  }
  // One record per device is its live backup, the folder its backups go to (as opening the
  // device's id resolves it); the device's folders elsewhere are listed as older ones.
  std::map<std::string, std::string> current;  // udid: the location of its current live backup
  for (const auto& backup : found_everywhere) {
    if (current.contains(backup.udid)) continue;
    std::string chosen = *backup.location;  // without a connected one: the first, cached
    if (const auto root = current_live_root(connected, configured_device_root(app, backup.udid), backup.udid)) {
      const std::string text = path_text(*root);
      if (std::ranges::any_of(found_everywhere, [&](const KnownBackup& other) {
            return other.udid == backup.udid && other.location == text;
          })) {
        chosen = text;
      }
    }
    current[backup.udid] = std::move(chosen);
  }
  std::vector<KnownBackup> listed;
  std::set<std::string> seen;
  for (auto& backup : found_everywhere) {
    backup.older = *backup.location != current[backup.udid] || !seen.insert(backup.udid).second;
    listed.push_back(std::move(backup));
  }
  save_archive_index(app, index);
  sort_known_backups(listed);
  return listed;
}

}  // namespace vlm::archive
