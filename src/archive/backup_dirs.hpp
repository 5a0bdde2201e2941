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

namespace vlm::archive {

struct BackupId {
  std::string udid;
  std::optional<std::string> timestamp;  // present for an archive
};

std::expected<BackupId, std::string> parse_backup_id(std::string_view id);

// The first existing folder <root>/<udid>, or <root>/archives/<udid>/<timestamp>, over the
// connected storage locations in settings order. Parts that are not identifier characters are
// refused with the texts of parse_backup_id, so no caller can name a folder outside the layout.
std::expected<std::filesystem::path, std::string> locate_backup_dir(const host::AppHandle& app, std::string_view udid,
                                                                    std::optional<std::string_view> timestamp);

// The backup's folder over the connected storage locations, in settings order.
std::expected<std::filesystem::path, std::string> resolve_backup_dir(const host::AppHandle& app, std::string_view id);

std::expected<std::filesystem::path, std::string> default_storage_root(const host::AppHandle& app);
std::expected<std::filesystem::path, std::string> device_storage_root(const host::AppHandle& app,
                                                                      std::string_view udid);

// The storage location roots of the settings, in their order.
std::vector<std::string> location_roots(const host::AppHandle& app);

// The roots that exist as folders now, in the same order.
std::vector<std::filesystem::path> connected_locations(const std::vector<std::string>& roots);

// Fills in an archive record's missing counts; never reports.
void backfill_archive_counts(const host::AppHandle& app, std::string_view archive_id, std::uint64_t conversation_count,
                             std::int64_t visible_message_count);

}  // namespace vlm::archive
