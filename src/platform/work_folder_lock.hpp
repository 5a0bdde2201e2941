#pragma once
// Work folders in the private temporary folder that every process of the user shares (the
// decrypted files, the search indexes): each process that uses one holds a shared lock on
// "<folder>.lock" beside it, and the start-up purge removes a folder only while no other process
// holds it, so a second start never wipes what a running instance (or vlm-invoke) has open.

#include <filesystem>
#include <functional>

namespace vlm::platform {

// Marks `folder` as used by this process until it ends: a shared flock on "<folder>.lock", taken
// once. Waits while another process purges the folder. Failures are ignored: the folder still
// works, only unguarded.
void hold_work_folder(const std::filesystem::path& folder);

// Removes `folder` with everything in it, unless another process holds it; this process's own
// hold does not count. Every failure is ignored. The lock file stays: removing it would let two
// processes lock two different files of the same name.
void remove_work_folder_unless_held(const std::filesystem::path& folder);

// Runs `job` while no other process holds `folder` (which then holds nothing another process is
// writing), and tells whether it ran.
bool run_unless_held(const std::filesystem::path& folder, const std::function<void()>& job);

}  // namespace vlm::platform
