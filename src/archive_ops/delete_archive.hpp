#pragma once
// Deleting an archive; with the device's last archive in its location, its live backup there too.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.hpp"
#include "util/json.hpp"

namespace vlm::archive {

struct DeleteArchiveResult {
  bool removed_live_backup = false;  // this call found <root>/<udid> and removed it
};

void to_json(Json& out, const DeleteArchiveResult& result);

// The blocking body over the connected roots in settings order. The caller holds the device's claim.
std::expected<DeleteArchiveResult, std::string> delete_archive_contents(const std::vector<std::filesystem::path>& roots,
                                                                        std::string_view id);

// The command: claims the device (a busy device is refused at once) and deletes on the blocking pool.
std::expected<DeleteArchiveResult, std::string> delete_archive(const host::AppHandle& app, std::string_view id);

// Removes a stray folder <location>/archives/<udid>/<folder> (one whose archive.json names another
// archive), held by descriptor like a deletion; `location` must be one of `roots` (settings texts).
// Nothing else of the device is touched.
std::expected<void, std::string> remove_stray_archive_folder(const std::vector<std::string>& roots,
                                                             std::string_view location, std::string_view udid,
                                                             std::string_view folder);

// The command: the settings' locations, the work on the blocking pool.
std::expected<void, std::string> remove_stray_archive(const host::AppHandle& app, std::string_view location,
                                                      std::string_view udid, std::string_view folder);

}  // namespace vlm::archive
