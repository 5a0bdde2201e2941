/*
 * Turns settings.json into a Settings record and back, with loads, saves and changes each run
 * under one file guard. Text passes through parse_settings into settings_from_json, where one bad
 * field rejects the whole record; load_unlocked turns such a failure into default settings and
 * migrates older records, which can itself write the file. The `_unlocked` functions expect the
 * caller to have asked for the guard already, so load_unlocked can call save_unlocked without
 * locking twice. A save first puts aside a file that does not read, then replaces settings.json
 * atomically.
 */
#include "archive/settings.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

#include "platform/folders.hpp"
#include "util/atomic_file.hpp"
#include "util/file_lock.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

namespace {

constexpr const char* settings_file_name = "settings.json";
constexpr const char* invalid_suffix = ".invalid";

constexpr const char* key_storage_dir = "storage_dir";
constexpr const char* key_locations = "locations";
constexpr const char* key_default_location = "default_location";
constexpr const char* key_device_locations = "device_locations";
constexpr const char* key_ai_engine = "ai_engine";

// An absent key and a JSON null both give an empty optional inside a successful result; only a
// value of another type is an error. Callers therefore test the outer result first and then move
// the inner optional out.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return std::unexpected(fmt::format("`{}` is not a text", key));
  return std::optional<std::string>(found->get<std::string>());
}

std::expected<Settings, std::string> settings_from_json(const Json& document) {
  if (!document.is_object()) return std::unexpected(std::string("settings are not an object"));
  Settings settings;

  auto storage_dir = optional_text(document, key_storage_dir);
  if (!storage_dir) return std::unexpected(storage_dir.error());
  settings.storage_dir = std::move(*storage_dir);

  // An absent list leaves `locations` empty, but a null is refused here, unlike in optional_text.
  // Order and duplicates are kept as they stand in the file.
  if (const auto found = document.find(key_locations); found != document.end()) {
    if (!found->is_array()) return std::unexpected(fmt::format("`{}` is not a list", key_locations));
    for (const auto& item : *found) {
      if (!item.is_string()) return std::unexpected(fmt::format("an entry of `{}` is not a text", key_locations));
      settings.locations.push_back(item.get<std::string>());
    }
  }

  auto default_location = optional_text(document, key_default_location);
  if (!default_location) return std::unexpected(default_location.error());
  settings.default_location = std::move(*default_location);

  // As with the list, an absent key is fine and a null is refused. One root that is not a text
  // fails the whole document, so no assignment is dropped unnoticed.
  if (const auto found = document.find(key_device_locations); found != document.end()) {
    if (!found->is_object()) return std::unexpected(fmt::format("`{}` is not an object", key_device_locations));
    for (const auto& [udid, root] : found->items()) {
      if (!root.is_string()) return std::unexpected(fmt::format("the location of device `{}` is not a text", udid));
      settings.device_locations[udid] = root.get<std::string>();
    }
  }

  if (const auto found = document.find(key_ai_engine); found != document.end() && !found->is_null()) {
    auto engine = ai_engine_cfg_from_json(*found);
    if (!engine) return std::unexpected(fmt::format("`{}`: {}", key_ai_engine, engine.error()));
    settings.ai_engine = std::move(*engine);
  }
  return settings;
}

std::expected<fs::path, std::string> config_dir() {
  const auto dir = platform::app_config_dir();
  if (!dir) return std::unexpected(std::string("Unable to resolve config dir: the home folder is unknown"));
  std::error_code error;
  // Reports no error when the folder already exists, so this can run each time a path is asked
  // for, even for a plain load.
  fs::create_directories(*dir, error);
  if (error) return std::unexpected("Unable to create config dir: " + platform::os_error_text(error));
  return *dir;
}

// Before the first save over a file that does not read, keep it as settings.json.invalid
// (replacing an older copy); a file that reads is simply replaced.
std::expected<void, std::string> keep_invalid_file_aside(const fs::path& path) {
  std::error_code error;
  // The status of the name itself is asked for, so a link whose target is gone still counts as
  // present and is moved aside below as unreadable.
  if (!fs::exists(fs::symlink_status(path, error))) return {};
  fs::path aside = path;
  aside += invalid_suffix;
  auto bytes = util::read_file(path);
  if (!bytes) {
    // Unreadable: move the file itself aside, whatever it holds.
    fs::rename(path, aside, error);
    if (error) return std::unexpected(platform::os_error_text(error));
    return {};
  }
  // Invalid bytes are copied rather than moved: settings.json stays in place until save_unlocked
  // replaces it.
  if (parse_settings(*bytes)) return {};
  return util::write_file_atomic(aside, *bytes);
}

std::expected<void, std::string> save_unlocked(const host::AppHandle& app, const Settings& settings) {
  auto path = settings_path(app);
  if (!path) return std::unexpected(path.error());
  // Encoding comes before anything on disk is touched, so a record that cannot be serialized
  // leaves both settings.json and the kept copy as they were.
  auto bytes = encode_settings(settings);
  if (!bytes) return std::unexpected(bytes.error());
  // If the unreadable file cannot be kept, the save stops here; going on would overwrite its only
  // copy.
  if (auto kept = keep_invalid_file_aside(*path); !kept) {
    return std::unexpected("Unable to write settings: " + kept.error());
  }
  if (auto written = util::write_file_atomic(*path, *bytes); !written) {
    return std::unexpected("Unable to write settings: " + written.error());
  }
  return {};
}

// A missing path, a failed read and a failed parse each return the default record before the
// migration below, so loading never writes over a file it could not understand.
Settings load_unlocked(const host::AppHandle& app) {
  const auto path = settings_path(app);
  if (!path) return {};
  const auto bytes = util::read_file(*path);
  if (!bytes) return {};
  auto parsed = parse_settings(*bytes);
  if (!parsed) return {};
  Settings settings = std::move(*parsed);

  // Taking the value out leaves the record as encode_settings would write it. For example,
  // `storage_dir` "/a" with `locations` ["/b"] becomes `locations` ["/a", "/b"] with default "/a";
  // had "/a" been listed already, the order would not change.
  const std::optional<std::string> storage_dir = std::exchange(settings.storage_dir, std::nullopt);
  if (storage_dir) {
    if (std::find(settings.locations.begin(), settings.locations.end(), *storage_dir) == settings.locations.end()) {
      settings.locations.insert(settings.locations.begin(), *storage_dir);
    }
    // A default that is already recorded wins over the older folder.
    if (!settings.default_location) settings.default_location = *storage_dir;
    // A failed save only means the same migration runs again at the next load.
    (void)save_unlocked(app, settings);
    return settings;
  }
  // The first location becomes the default when none is recorded, so a record that was read and
  // lists a location leaves this function with a default. With no locations the default stays
  // empty and nothing is saved.
  if (!settings.default_location && !settings.locations.empty()) {
    settings.default_location = settings.locations.front();
    (void)save_unlocked(app, settings);
  }
  return settings;
}

// Held across read, change and write, so a command, an automatic adoption on another thread and
// another process (a second window, vlm-invoke) cannot overwrite each other's change.
std::optional<util::FileGuard> settings_guard(const host::AppHandle& app) {
  auto path = settings_path(app);
  if (!path) return std::nullopt;
  return std::optional<util::FileGuard>(std::in_place, *path);
}

}  // namespace

std::expected<Settings, std::string> parse_settings(std::string_view text) {
  auto document = util::parse_json(text);
  if (!document) return std::unexpected(document.error());
  return settings_from_json(*document);
}

std::expected<std::string, std::string> encode_settings(const Settings& settings) {
  Json document = Json::object();
  // Written even when there are no locations, as an empty list, unlike the optional keys below.
  document[key_locations] = Json::array();
  for (const auto& location : settings.locations) document[key_locations].push_back(location);
  if (settings.default_location) document[key_default_location] = *settings.default_location;
  if (!settings.device_locations.empty()) document[key_device_locations] = settings.device_locations;
  if (settings.ai_engine) document[key_ai_engine] = to_json(*settings.ai_engine);
  try {
    // The strict handler throws on bad UTF-8, which becomes an error instead of a path saved with
    // altered characters. The `false` leaves non-ASCII text unescaped.
    return document.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string("Unable to serialize settings: ") + error.what());
  }
}

std::expected<fs::path, std::string> settings_path(const host::AppHandle&) {
  auto dir = config_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / settings_file_name;
}

Settings load_settings(const host::AppHandle& app) {
  // A load needs the guard too, because its migration may write the file.
  const auto guard = settings_guard(app);
  return load_unlocked(app);
}

// Replaces the whole record, including whatever was saved since the caller loaded its copy. To
// change a few fields, use update_settings, which reads and writes under one guard.
std::expected<void, std::string> save_settings(const host::AppHandle& app, const Settings& settings) {
  const auto guard = settings_guard(app);
  return save_unlocked(app, settings);
}

std::expected<Settings, std::string> update_settings(const host::AppHandle& app, const SettingsChange& change) {
  const auto guard = settings_guard(app);
  Settings settings = load_unlocked(app);
  // `change` edits a local record, so when it fails the file stays as load_unlocked left it.
  if (auto changed = change(settings); !changed) return std::unexpected(changed.error());
  if (auto saved = save_unlocked(app, settings); !saved) return std::unexpected(saved.error());
  return settings;
}

}  // namespace vlm::archive
