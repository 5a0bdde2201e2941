#pragma once
// Storage locations: folders in which backups live, as recorded in settings.json, and the ten
// location commands of the page. The operations other subsystems use (default_storage_root,
// device_storage_root, location_roots, connected_locations) are declared in backup_dirs.hpp.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.hpp"
#include "util/json.hpp"

namespace vlm::archive {

// The folder the system makes inside a chosen folder; it is the location root. A chosen folder of
// this name is taken as the root itself.
inline constexpr const char* backups_folder_name = "Velmarinth Backups";

struct StorageInfo {
  std::string path;
  bool missing = false;  // the root does not exist as a folder
  std::optional<std::uint64_t> free_bytes;
};

struct LocationStatus {
  std::string root;
  bool connected = false;
  bool is_default = false;
  std::optional<std::uint64_t> free_bytes;
};

void to_json(Json& out, const StorageInfo& info);
void to_json(Json& out, const LocationStatus& status);

// A path as settings text: lossless where it is UTF-8, U+FFFD for what is not.
std::string path_text(const std::filesystem::path& path);

// Checks that `dir` is a writable folder and makes its "Velmarinth Backups" root, unless `dir` is
// such a folder itself.
std::expected<std::filesystem::path, std::string> prepare_location(std::string_view dir);

// The provider whose synced folder `dir` seems to lie in, judged on the lower-cased path.
std::optional<std::string> cloud_sync_hint(std::string_view dir);

// --- the location commands ---
std::expected<void, std::string> add_location(const host::AppHandle& app, std::string_view dir);
std::vector<LocationStatus> list_locations(const host::AppHandle& app);
std::expected<void, std::string> forget_location(const host::AppHandle& app, std::string_view root);
std::expected<StorageInfo, std::string> set_storage_dir(const host::AppHandle& app, std::string_view dir);
std::optional<StorageInfo> get_storage_info(const host::AppHandle& app);
std::expected<void, std::string> set_device_location(const host::AppHandle& app, std::string_view udid,
                                                     std::string_view root);
std::expected<void, std::string> set_default_location(const host::AppHandle& app, std::string_view root);
std::expected<void, std::string> clear_device_location(const host::AppHandle& app, std::string_view udid);
std::map<std::string, std::string> list_device_locations(const host::AppHandle& app);

}  // namespace vlm::archive
