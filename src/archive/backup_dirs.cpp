/*
 * Parses backup ids and finds the folder each one names among the connected storage locations.
 * resolve_backup_dir splits an id with parse_backup_id and hands the parts to locate_backup_dir,
 * which picks a root through archive_copy_root for an archive or, for a live backup without a
 * location key, through current_live_root. Id parts must pass is_id_part before they become path
 * components. A location key is a hash of the root's text, so an id can name a location without
 * spelling out its path.
 */
#include "archive/backup_dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <utility>

#include "archive/locations.hpp"
#include "archive/settings.hpp"
#include "util/dir_fd.hpp"
#include "util/sha256.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

namespace {

// bundle.cpp spells this folder name out itself when it exports and imports, so a change here has
// to be made there too.
constexpr const char* archives_folder_name = "archives";

// Letters, digits, "-" and "_" only: no separator, dot, space or "@" can reach a path.
bool is_id_part(std::string_view part) {
  // An empty part would drop a level from the path it is joined into.
  if (part.empty()) return false;
  for (const char c : part) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::string invalid_archive_id(std::string_view id) { return "Invalid archive id: " + std::string(id); }
std::string invalid_device_id(std::string_view id) { return "Invalid device id: " + std::string(id); }

}  // namespace

// For "u1@t1@k1" the first "@" is at 2, which leaves "t1@k1"; the second split gives the key "k1"
// and the timestamp "t1". A third "@" would stay inside the key, where is_id_part refuses it.
std::expected<BackupId, std::string> parse_backup_id(std::string_view id) {
  const auto at = id.find('@');
  if (at == std::string_view::npos) {
    if (!is_id_part(id)) return std::unexpected(invalid_device_id(id));
    return BackupId{std::string(id), std::nullopt};
  }
  const std::string_view udid = id.substr(0, at);
  std::string_view timestamp = id.substr(at + 1);
  std::optional<std::string> key;
  if (const auto second = timestamp.find('@'); second != std::string_view::npos) {
    const std::string_view named = timestamp.substr(second + 1);
    if (!is_id_part(named)) return std::unexpected(invalid_archive_id(id));
    key = std::string(named);
    timestamp = timestamp.substr(0, second);
  }
  if (!is_id_part(udid)) return std::unexpected(invalid_archive_id(id));
  // "<udid>@@<key>": the live backup of the device kept under that location.
  if (timestamp.empty() && key) return BackupId{std::string(udid), std::nullopt, std::move(key)};
  // "u1@" ends here: its timestamp is empty and there is no key to make it a live backup.
  if (!is_id_part(timestamp)) return std::unexpected(invalid_archive_id(id));
  return BackupId{std::string(udid), std::string(timestamp), std::move(key)};
}

std::optional<fs::path> configured_default_root(const host::AppHandle& app) {
  const Settings settings = load_settings(app);
  if (settings.default_location) return fs::path(*settings.default_location);
  if (!settings.locations.empty()) return fs::path(settings.locations.front());
  return std::nullopt;
}

std::optional<fs::path> configured_device_root(const host::AppHandle& app, std::string_view udid) {
  const Settings settings = load_settings(app);
  // A device's own location wins even when it is not connected; the default is used only for a
  // device without an entry.
  if (const auto found = settings.device_locations.find(std::string(udid)); found != settings.device_locations.end()) {
    return fs::path(found->second);
  }
  return configured_default_root(app);
}

bool holds_backup_files(const fs::path& dir) {
  for (const char* index : {"Manifest.db", "Manifest.mbdb"}) {
    std::error_code error;
    // symlink_status does not follow links, so an index file that is a link does not count.
    const auto status = fs::symlink_status(dir / index, error);
    // On failure file_size returns the largest value, which is greater than 0, so `error` has to
    // be tested again after the call.
    if (!error && fs::is_regular_file(status) && fs::file_size(dir / index, error) > 0 && !error) return true;
  }
  return false;
}

// With A holding an empty device folder, B holding a backup and a device root that is not
// connected, the first pass finds nothing and the second returns B. The last pass would return A
// only if B held no backup either.
std::optional<fs::path> current_live_root(const std::vector<fs::path>& connected,
                                          const std::optional<fs::path>& device_root, std::string_view udid) {
  const auto is_folder = [&](const fs::path& root) {
    std::error_code ignored;
    return fs::is_directory(root / udid, ignored);
  };
  if (device_root) {
    for (const auto& root : connected) {
      if (root == *device_root && is_folder(root) && holds_backup_files(root / udid)) return root;
    }
  }
  // Else a folder that holds a backup comes before one that does not, settings order within each.
  for (const auto& root : connected) {
    if (is_folder(root) && holds_backup_files(root / udid)) return root;
  }
  for (const auto& root : connected) {
    if (is_folder(root)) return root;
  }
  return std::nullopt;
}

// The key depends on the exact text: the same folder written with a trailing slash gets another
// key. Hexadecimal digits pass is_id_part, so a key can be part of an id.
std::string location_key(std::string_view root_text) { return util::sha256_hex(root_text).substr(0, 16); }

std::string archive_copy_id(std::string_view archive_id, std::string_view root_text) {
  return std::string(archive_id) + "@" + location_key(root_text);
}

std::expected<util::UniqueFd, std::optional<std::string>> open_archive_folder(const fs::path& root,
                                                                              std::string_view udid,
                                                                              std::string_view timestamp) {
  util::UniqueFd at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return std::unexpected(std::nullopt);
  fs::path reached = root;
  // Each level is opened relative to the descriptor of the one above, so every step is checked for
  // a link by itself. `reached` only serves the error text.
  for (const std::string_view level : {std::string_view(archives_folder_name), udid, timestamp}) {
    const std::string name(level);
    reached /= name;
    auto next = util::open_folder_at(at.get(), name);
    if (!next) {
      struct stat info {};
      // ENOTDIR also arises for a plain file in the folder's place, so fstatat decides whether the
      // name really is a link. Anything else is reported as not there.
      if ((next.error() == ELOOP || next.error() == ENOTDIR) &&
          ::fstatat(at.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        return std::unexpected(util::link_refusal_text(reached));
      }
      return std::unexpected(std::nullopt);
    }
    at = std::move(*next);
  }
  return at;
}

std::string live_copy_id(std::string_view udid, std::string_view root_text) {
  return std::string(udid) + "@@" + location_key(root_text);
}

// Collects the roots that hold the archive, in the order given, and applies `rule` only when an id
// without a key matches several.
std::expected<fs::path, std::string> archive_copy_root(const std::vector<fs::path>& roots, const BackupId& id,
                                                       PlainArchiveId rule,
                                                       const std::optional<fs::path>& default_root) {
  const auto no_longer = [] { return std::unexpected(std::string("That archive no longer exists.")); };
  if (!id.timestamp) return no_longer();
  std::vector<const fs::path*> holding;
  std::set<std::pair<dev_t, ino_t>> folders;
  for (const auto& root : roots) {
    if (id.location_key && location_key(path_text(root)) != *id.location_key) continue;
    auto folder = open_archive_folder(root, id.udid, *id.timestamp);
    if (!folder) {
      // Only a copy asked for by its key reports the link; for a plain id, a linked root is passed
      // over and the search goes on.
      if (id.location_key && folder.error()) return std::unexpected(*folder.error());
      continue;
    }
    struct stat info {};
    if (::fstat(folder->get(), &info) != 0) continue;
    // When two roots reach the same folder, the second insert fails and the first root stands for
    // it.
    if (folders.insert({info.st_dev, info.st_ino}).second) holding.push_back(&root);
  }
  if (holding.empty()) return no_longer();
  if (holding.size() == 1 || id.location_key) return *holding.front();
  if (rule == PlainArchiveId::prefer_default) {
    for (const fs::path* root : holding) {
      if (default_root && *root == *default_root) return *root;
    }
    // The default location does not hold the archive, so the first holder in order is used.
    return *holding.front();
  }
  std::string where;
  for (const fs::path* root : holding) where += (where.empty() ? "" : ", ") + path_text(*root);
  return std::unexpected("That archive is kept in more than one location (" + where +
                         "). Choose the copy in the archive list.");
}

std::expected<fs::path, std::string> locate_backup_dir(const host::AppHandle& app, std::string_view udid,
                                                       std::optional<std::string_view> timestamp,
                                                       std::optional<std::string_view> location_key) {
  // The parts are checked here again because a caller may pass them directly, without
  // parse_backup_id. Each shape of id is put back together for its own error text.
  if (timestamp) {
    if (!is_id_part(udid) || !is_id_part(*timestamp) || (location_key && !is_id_part(*location_key))) {
      return std::unexpected(invalid_archive_id(std::string(udid) + "@" + std::string(*timestamp)));
    }
  } else if (location_key) {
    if (!is_id_part(udid) || !is_id_part(*location_key)) {
      return std::unexpected(invalid_archive_id(std::string(udid) + "@@" + std::string(*location_key)));
    }
  } else if (!is_id_part(udid)) {
    return std::unexpected(invalid_device_id(udid));
  }

  const auto connected = connected_locations(location_roots(app));
  if (timestamp) {
    const BackupId id{std::string(udid), std::string(*timestamp),
                      location_key ? std::optional<std::string>(*location_key) : std::nullopt};
    auto root = archive_copy_root(connected, id, PlainArchiveId::prefer_default, configured_default_root(app));
    if (root) return *root / archives_folder_name / udid / *timestamp;
    // A copy named by its location and reached there only through a link is refused as such.
    if (location_key && root.error() != "That archive no longer exists.") return std::unexpected(root.error());
  } else if (location_key) {
    for (const auto& root : connected) {
      std::error_code ignored;
      // The parameter `location_key` hides the function of that name, hence the qualified call.
      if (archive::location_key(path_text(root)) == *location_key && fs::is_directory(root / udid, ignored)) {
        return root / udid;
      }
    }
  } else if (const auto root = current_live_root(connected, configured_device_root(app, udid), udid)) {
    return *root / udid;
  }
  // Asked afresh: a drive may have come or gone during the search.
  const auto roots = location_roots(app);
  if (connected_locations(roots).size() < roots.size()) {
    return std::unexpected(std::string("That backup is on a location that isn't connected."));
  }
  return std::unexpected(std::string("That backup could not be found."));
}

std::expected<fs::path, std::string> resolve_backup_dir(const host::AppHandle& app, std::string_view id) {
  auto parsed = parse_backup_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  // Takes a reference because the view points into the string of `parsed`, which lives until the
  // call below returns; a view into a by-value copy would dangle.
  const auto view = [](const std::optional<std::string>& part) {
    return part ? std::optional<std::string_view>(*part) : std::nullopt;
  };
  return locate_backup_dir(app, parsed->udid, view(parsed->timestamp), view(parsed->location_key));
}

}  // namespace vlm::archive
