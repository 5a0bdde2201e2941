#pragma once
// Taking a bundle in as an archive of the default location (see bundle.hpp for the format). A
// bundle is outside input: names are checked as text, only files and folders are unpacked,
// targets are opened without following links.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_info.hpp"
#include "archive_ops/bundle.hpp"
#include "host/app_handle.hpp"

namespace vlm::archive {

// Larger group files are refused; a real one holds a few kilobytes.
inline constexpr std::size_t bundle_groups_max_bytes = 64 * 1024 * 1024;
inline constexpr std::string_view unsafe_bundle_path_text = "Bundle contains an unsafe path. Refusing to import.";
// The most levels of a bundle entry's name (an archive's files have two, "<shard>/<fileID>"): a
// deeper one is refused before anything is written.
inline constexpr std::size_t bundle_max_depth = 32;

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

// The blocking body of the import into <root>/archives/<udid>/<timestamp>. The bundle's groups
// are handed to `merge_groups` once every check has passed, before the archive is published.
std::expected<ImportedBundle, std::string> import_archive_bundle(
    const std::filesystem::path& root, std::string_view source,
    const std::function<void(std::string_view)>& merge_groups = {});

// The command's answer: the record, named where it now lies (`location`, `connected`, `copy_id`),
// and the other connected locations that already keep the same archive.
struct ImportedArchive {
  ArchiveInfo info;
  std::vector<std::string> also_in;
};

void to_json(Json& out, const ImportedArchive& imported);

// The command: imports into the default location, handing the bundle's group bytes to
// `merge_groups`, whose outcome never fails the import.
std::expected<ImportedArchive, std::string> import_archive(const host::AppHandle& app, std::string_view source,
                                                           const std::function<void(std::string_view)>& merge_groups);

}  // namespace vlm::archive
