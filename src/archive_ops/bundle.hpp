#pragma once
// Archive bundles: one archive packed into a ZIP file (every file of the folder, Deflate level 6,
// mode 0100644, one UTC time, "/" names, the group file last) and such a file taken in again as an
// archive of the default location. What both directions agree on; the export is in
// bundle_export, the import in bundle_import.

#include <cstddef>
#include <string_view>

namespace vlm::archive {

// The user's groups travel in the bundle beside the archive's files; older bundles name the file
// clients.json.
inline constexpr std::string_view bundle_groups_name = "groups.json";
inline constexpr std::string_view bundle_old_groups_name = "clients.json";

// The buffer a file's bytes stream through, into the bundle or out of it.
inline constexpr std::size_t bundle_chunk_bytes = 1024 * 1024;

}  // namespace vlm::archive
