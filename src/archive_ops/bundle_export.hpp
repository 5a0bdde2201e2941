#pragma once
// Packing one archive into a bundle (see bundle.hpp for the format): only the archive's regular
// files, never through a link, written under a temporary name and renamed into place.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive_ops/bundle.hpp"
#include "host/app_handle.hpp"

namespace vlm::archive {

// (entry name, content), written after the folder's files.
using BundleExtraEntries = std::vector<std::pair<std::string, std::string>>;

// Writes the bundle beside `destination` under a temporary name and renames it over
// `destination` when complete; a failure leaves `destination` as it was.
std::expected<void, std::string> write_archive_bundle(const std::filesystem::path& folder, std::string_view destination,
                                                      const BundleExtraEntries& extra_entries);

// The blocking body of the export: the folder must open as a backup (a locked one counts).
std::expected<void, std::string> export_archive_task(const std::filesystem::path& folder, std::string_view destination,
                                                     std::optional<std::string> group_bytes);

// The command. `group_bytes` gives the group file's bytes when the user has groups; it is asked
// once the archive is found.
std::expected<void, std::string> export_archive(const host::AppHandle& app, std::string_view id,
                                                std::string_view destination,
                                                const std::function<std::optional<std::string>()>& group_bytes);

}  // namespace vlm::archive
