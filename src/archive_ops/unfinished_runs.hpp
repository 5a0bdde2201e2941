#pragma once
// The live backups whose last backup run did not finish. The device tool rewrites Info.plist and
// the phone's files in place and sends Manifest.db last; a run cut short (cancelled, stopped by a
// quit, killed) leaves the previous run's Manifest.db beside the new files, or, on a first backup,
// no Manifest.db at all, and nothing in the folder says so (Status.plist reads "finished" from the
// start). So each run is recorded in unfinished-runs.json in the configuration folder when it
// starts, and the record goes only when a run finishes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.hpp"

namespace vlm::archive {

inline constexpr std::string_view unfinished_runs_file_name = "unfinished-runs.json";

struct UnfinishedRun {
  std::string location;  // the root's text, as settings.json holds it
  std::string udid;
  std::int64_t started_ms = 0;
  // Status.plist's date of the run that last finished there, when there was one: what the folder's
  // readers still mostly see.
  std::optional<std::int64_t> last_finished_ms;
  bool had_backup = false;  // the folder held a finished backup before the first unfinished run
};

// Records a run of `udid` into `location` as started. A record already there (an earlier run that
// did not finish) keeps its date of the last finished run and whether there was one.
void record_run_started(const std::filesystem::path& config_dir, const UnfinishedRun& run);

// The run finished, or its folder is gone: the live backup is whole (or no more).
void forget_unfinished_run(const std::filesystem::path& config_dir, std::string_view location, std::string_view udid);

// The record of the live backup <location>/<udid>, or of every one.
std::optional<UnfinishedRun> unfinished_run(const std::filesystem::path& config_dir, std::string_view location,
                                            std::string_view udid);
std::vector<UnfinishedRun> unfinished_runs(const std::filesystem::path& config_dir);

// The configuration folder of the application's settings (where settings.json lies).
std::optional<std::filesystem::path> config_folder(const host::AppHandle& app);

// The refusal of archiving a live backup whose last run did not finish.
inline constexpr std::string_view unfinished_backup_refusal =
    "The last backup of this iPhone did not finish. Back up again before archiving.";

// At start: removes the folder of every first backup that did not finish (one with no Manifest.db,
// as a killed run leaves it) in a connected location, under the device's claim (a device another
// process works on is left alone), and forgets its record. Never fails.
void remove_unfinished_first_backups(const host::AppHandle& app);

}  // namespace vlm::archive
