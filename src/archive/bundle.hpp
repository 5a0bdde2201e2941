#pragma once
// Archive bundles: one archive packed into a ZIP file (every file of the folder, Deflate level 6,
// mode 0100644, one UTC time, "/" names, the group file last) and such a file taken in again as an
// archive of the default location. A bundle is outside input: names are checked as text, only
// files and folders are unpacked, targets are opened without following links.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive_info.hpp"
#include "host/app_handle.hpp"

namespace vlm::archive {

inline constexpr std::string_view bundle_groups_name = "groups.json";
inline constexpr std::string_view bundle_old_groups_name = "clients.json";
// Larger group files are refused; a real one holds a few kilobytes.
inline constexpr std::size_t bundle_groups_max_bytes = 64 * 1024 * 1024;
inline constexpr std::string_view unsafe_bundle_path_text = "Bundle contains an unsafe path. Refusing to import.";
// The most levels of a bundle entry's name (an archive's files have two, "<shard>/<fileID>"): a
// deeper one is refused before anything is written.
inline constexpr std::size_t bundle_max_depth = 32;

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

struct ImportedBundle {
  ArchiveInfo info;
  std::optional<std::string> group_bytes;
};

// An entry name as a relative "/"-joined path inside the target folder, or none when it is unsafe:
// "/" and "\" both separate, a leading separator, a drive prefix, NUL or ".." above the top refuse.
// "." parts are dropped; the result may be empty (the top itself).
std::optional<std::string> enclosed_bundle_name(std::string_view name);

// Whether the raw names of the ZIP file open at `fd` are unsafe, before the ZIP reader sees them.
bool bundle_names_are_unsafe(int fd);

// The blocking body of the import into <root>/archives/<udid>/<timestamp>.
std::expected<ImportedBundle, std::string> import_archive_bundle(const std::filesystem::path& root,
                                                                 std::string_view source);

// The command: imports into the default location, then hands the bundle's group bytes to
// `merge_groups`, whose outcome never fails the import.
std::expected<ArchiveInfo, std::string> import_archive(const host::AppHandle& app, std::string_view source,
                                                       const std::function<void(std::string_view)>& merge_groups);

}  // namespace vlm::archive
