#pragma once
// The backup run: the device tool writes a full backup into the device's storage location while
// its error output becomes progress and notes; a confirmed backup is archived at once, a failed one
// explained by kind. One run at a time, cancelled through BackupControl.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "archive/archive_info.hpp"
#include "device/backup_failure.hpp"
#include "host/app_handle.hpp"
#include "platform/process_tree.hpp"
#include "util/json.hpp"

namespace vlm::device {

inline constexpr std::string_view backup_running_text =
    "A backup is already running. Wait for it to finish or cancel it first.";

// In the configuration folder from before the backup tool starts until everything it started has
// ended: what finds the tool's processes again after the application was killed.
inline constexpr std::string_view backup_tool_file_name = "backup-tool.json";

struct BackupResult {
  std::string backup_path;
  std::string udid;
  std::optional<archive::ArchiveInfo> archive;
  std::optional<std::string> archive_error;
};
Json to_json(const BackupResult& result);

struct BackupRunOptions {
  std::chrono::milliseconds pass_interval{3000};  // one pass of the wait
  // How long the backup's own pairing may wait for the Trust answer before the run gives up: time
  // to find the phone, unlock it and tap Trust.
  std::chrono::milliseconds trust_wait{120'000};
  // The tool and all it started are stopped as a terminal user would stop it (SIGINT), then asked
  // again (SIGTERM), then killed: on a cancel, a quit, and whatever is left after it exited.
  std::chrono::milliseconds interrupt_grace{5000};  // from SIGINT to SIGTERM
  std::chrono::milliseconds stop_grace{10'000};     // from SIGTERM to SIGKILL
  std::chrono::milliseconds drain_limit{2000};      // reading on after the tool exited
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_bytes;  // volume_free_bytes
  std::function<void()> registered;  // called once the run is registered, before the tool starts
  // Where the mark of a running backup and the record of its tool are kept (the configuration
  // folder); none: neither.
  std::optional<std::filesystem::path> mark_folder;
};

// True when Manifest.plist, Manifest.db and Status.plist all exist with a size other than zero.
bool has_complete_backup(const std::filesystem::path& folder);

std::expected<BackupResult, BackupError> run_backup(const host::AppHandle& app, std::string_view udid,
                                                    const BackupRunOptions& options = {});

// Wakes the registered run, if any; never fails.
void cancel_backup(const host::AppHandle& app);

// Ends what still runs of the backup tool of a run that was killed with the application, as its
// record in `config_dir` names it, and removes the record once nothing of it runs. Called at the
// start, before anything touches a live folder the tool may still write into. False when something
// of it still ran after SIGKILL (the record then stays for the next start).
bool end_leftover_backup_tool(const std::filesystem::path& config_dir, const platform::TreeStop& stop = {});

}  // namespace vlm::device
