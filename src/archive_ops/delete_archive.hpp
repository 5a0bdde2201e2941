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

}  // namespace vlm::archive
