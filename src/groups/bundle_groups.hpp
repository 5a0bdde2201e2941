#pragma once
// The groups an archive bundle carries: the entry the export writes and the merge the import runs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/app_handle.hpp"

namespace vlm::groups {

// The bytes of the bundle's "groups.json" entry (the same bytes save_groups would write), or none
// when there are no groups or they cannot be written. Never fails.
std::optional<std::string> export_groups_json(const host::AppHandle& app);

// Folds the bundle entry's groups into the local ones: each joins the local group with its id,
// else the first whose name matches (White_Space trimmed, ASCII case ignored), else is appended.
// Matched groups only gain new list values. Returns the number appended; the local list is saved
// even when nothing changed. Fails with "Bundle's groups.json is invalid: …" before touching
// anything, or with the text of loading or saving.
std::expected<std::uint64_t, std::string> merge_bundle_groups(const host::AppHandle& app, std::string_view bytes);

// The name rule of the merge: equal byte length after trimming, equal after folding A-Z only.
bool bundle_names_match(std::string_view local, std::string_view incoming);

}  // namespace vlm::groups
