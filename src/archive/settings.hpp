#pragma once
// settings.json: the storage locations, the default one, the per-device assignments and the
// summary engine record. Every change reads the whole file afresh and writes it back whole.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/ai_engine_cfg.hpp"
#include "host/app_handle.hpp"

namespace vlm::archive {

struct Settings {
  std::optional<std::string> storage_dir{};  // the older single folder: read, migrated, never written
  std::vector<std::string> locations{};      // location roots in the order they were added
  std::optional<std::string> default_location{};
  std::map<std::string, std::string> device_locations{};  // device UDID -> location root
  std::optional<AiEngineCfg> ai_engine{};

  bool operator==(const Settings&) const = default;
};

// Strict reading: a duplicate key, a wrong type, bad UTF-8, a syntax error or trailing data, or
// an engine record that does not read makes the whole text invalid. Unknown keys are ignored.
std::expected<Settings, std::string> parse_settings(std::string_view text);

// The file's bytes: two-space indentation, no line break after the closing brace, `storage_dir`
// never written, `default_location` and `ai_engine` only when present, `device_locations` only
// when not empty.
std::expected<std::string, std::string> encode_settings(const Settings& settings);

// The path of settings.json; creates the application's configuration folder when missing.
std::expected<std::filesystem::path, std::string> settings_path(const host::AppHandle& app);

// The current settings, migrated. Never fails: a missing, unreadable or invalid file reads as
// the default record.
Settings load_settings(const host::AppHandle& app);

// Writes the whole record atomically. A settings.json that does not read is first kept beside
// as settings.json.invalid, so the user's locations are never silently replaced.
std::expected<void, std::string> save_settings(const host::AppHandle& app, const Settings& settings);

// Loads, applies `change` and saves, under the one lock that serialises every settings change of
// this process. When `change` fails, nothing is saved and its error is returned. The lock is not
// re-entrant: `change` must not load or save settings itself.
using SettingsChange = std::function<std::expected<void, std::string>(Settings&)>;
std::expected<Settings, std::string> update_settings(const host::AppHandle& app, const SettingsChange& change);

}  // namespace vlm::archive
