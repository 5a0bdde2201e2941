#pragma once
// Folders the archive work leaves under a marked name inside a storage location when a process
// ends early: build folders (".tmp-…" in archives/<udid>), archives and live backups retired by a
// deletion (".deleting-…" in archives/<udid> and in the location root) and bundle imports
// (".import-tmp-…" in archives). None is ever listed. Each is held under an exclusive lock of its
// own folder while its work runs, so the sweep after the next build, import or deletion, or at the
// next start, removes only those no process is working in; and each is recorded before it gets its
// name (leftover_marks.hpp), so a sweep removes only what this user's application marked. Anything
// else under a marked name (another user's rename of the user's folder, a leftover of a version
// that kept no record) is left, and a "[leftovers]" line on the error output names it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "archive/leftover_marks.hpp"
#include "host/app_handle.hpp"

namespace vlm::archive {

inline constexpr std::string_view build_prefix = ".tmp-";
inline constexpr std::string_view deleting_prefix = ".deleting-";
inline constexpr std::string_view import_prefix = ".import-tmp-";

// When a sweep stops, leaving the rest for the next one; none: it goes on to the end.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Removes the entries of the held folder `folder` whose names start with `prefix`, that `marks`
// holds as recorded, that no process holds and that are this user's own on the folder's volume (a
// marked name another user planted stays). On a file system without locks no one can tell whether
// a folder is still worked in, so it stays. `shown` names the folder in the log. The result is
// false when one that was to go is still there, or the deadline came first.
bool remove_leftovers_at(int folder, std::string_view prefix, const MarkedEntries& marks,
                         const std::filesystem::path& shown, const Deadline& deadline = {});

// Every kind of leftover in one storage location, as a start removes them. The root, `archives` and
// each device folder are opened without following a link: through a link nothing is removed.
void remove_location_leftovers(const std::filesystem::path& root, const Deadline& deadline = {});

// remove_location_leftovers on the blocking pool, for at most 30 seconds, after the work it would
// otherwise delay; one at a time per location.
void sweep_location_later(const host::AppHandle& app, const std::filesystem::path& root);

// The start-up sweep over every connected storage location, in the background.
void sweep_storage_leftovers(const host::AppHandle& app);

}  // namespace vlm::archive
