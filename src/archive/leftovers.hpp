#pragma once
// Folders the archive work leaves under a marked name inside a storage location when a process
// ends early: build folders (".tmp-…" in archives/<udid>), archives and live backups retired by a
// deletion (".deleting-…" in archives/<udid> and in the location root) and bundle imports
// (".import-tmp-…" in archives). None is ever listed. Each is held under an exclusive lock of its
// own folder while its work runs, so the next run of the same job, or the next start, removes only
// those no process is working in.

#include <filesystem>
#include <string_view>

#include "host/app_handle.hpp"

namespace vlm::archive {

inline constexpr std::string_view build_prefix = ".tmp-";
inline constexpr std::string_view deleting_prefix = ".deleting-";
inline constexpr std::string_view import_prefix = ".import-tmp-";

// What to do with a leftover whose file system keeps no locks, so no one can tell whether it is
// still being worked in: the job that holds the device's claim removes it, a start keeps it.
enum class Unlockable { remove, keep };

// Removes the entries of the held folder `folder` whose names start with `prefix` and that no
// process holds. The result is false when one that was to go is still there.
bool remove_leftovers_at(int folder, std::string_view prefix, Unlockable unlockable);

// Every kind of leftover in one storage location, as a start removes them.
void remove_location_leftovers(const std::filesystem::path& root);

// The start-up sweep over every connected storage location; runs on the blocking pool, so a large
// leftover does not hold up the window.
void sweep_storage_leftovers(const host::AppHandle& app);

}  // namespace vlm::archive
