/*
 * Keeps a JSON list of backup runs that started and have not been marked finished, each identified
 * by its location text together with its device id. Recording and forgetting hold a guard on the
 * list's path while they read the whole list, change it in memory and write it back. Lookups read
 * the same file without that guard and work on their own copy. The cleanup at start goes through
 * the records of first backups, deletes leftover folders that hold no backup files, and drops a
 * record once nothing is left at its path.
 */
#include "archive_ops/unfinished_runs.hpp"

#include <algorithm>

#include "archive/backup_dirs.hpp"
#include "archive/device_busy.hpp"
#include "archive/locations.hpp"
#include "archive/settings.hpp"
#include "util/atomic_file.hpp"
#include "util/file_lock.hpp"
#include "util/json.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

namespace {

fs::path runs_path(const fs::path& config_dir) { return config_dir / unfinished_runs_file_name; }

// A missing key, a null and a number with a fraction all read as absent, so the null that
// write_runs stores for a date that is not known comes back as std::nullopt.
std::optional<std::int64_t> integer_at(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

// An unreadable file reads as none: the records only keep an unfinished folder from passing for
// a whole one, and a bad record is skipped rather than trusted.
std::vector<UnfinishedRun> read_runs(const fs::path& config_dir) {
  std::vector<UnfinishedRun> runs;
  util::ReadOptions options;
  options.final_link = util::FinalLink::refuse;
  options.max_size = 4 * 1024 * 1024;
  const auto text = util::read_file(runs_path(config_dir), options);
  if (!text) return runs;
  const auto json = util::parse_json(*text);
  if (!json || !json->is_object()) return runs;
  const auto list = json->find("runs");
  if (list == json->end() || !list->is_array()) return runs;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    const auto location = entry.find("location");
    const auto udid = entry.find("udid");
    const auto started = integer_at(entry, "started_ms");
    // Location and device id identify a record and the start date is required with them, so an
    // entry lacking one is passed over while the rest of the list is still read. Writers save what
    // was read, so a skipped entry is gone after the next write.
    if (location == entry.end() || !location->is_string() || udid == entry.end() || !udid->is_string() || !started) {
      continue;
    }
    const auto had = entry.find("had_backup");
    runs.push_back(UnfinishedRun{location->get<std::string>(), udid->get<std::string>(), *started,
                                 integer_at(entry, "last_finished_ms"),
                                 had != entry.end() && had->is_boolean() && had->get<bool>()});
  }
  return runs;
}

void write_runs(const fs::path& config_dir, const std::vector<UnfinishedRun>& runs) {
  Json list = Json::array();
  for (const auto& run : runs) {
    Json entry = Json::object();
    entry["location"] = run.location;
    entry["udid"] = run.udid;
    entry["started_ms"] = run.started_ms;
    entry["last_finished_ms"] = run.last_finished_ms ? Json(*run.last_finished_ms) : Json(nullptr);
    entry["had_backup"] = run.had_backup;
    list.push_back(std::move(entry));
  }
  Json document = Json::object();
  document["runs"] = std::move(list);
  std::error_code ignored;
  // The configuration folder may not exist yet when the first run is recorded. Neither this step
  // nor the write reports a failure to the caller.
  fs::create_directories(config_dir, ignored);
  (void)util::write_file_atomic(runs_path(config_dir), util::to_pretty_json(document));
}

bool same_folder(const UnfinishedRun& run, std::string_view location, std::string_view udid) {
  return run.location == location && run.udid == udid;
}

}  // namespace

void record_run_started(const fs::path& config_dir, const UnfinishedRun& run) {
  // Held until the function returns, so the read, the change and the write count as one step;
  // otherwise two writers could start from the same list and the later one would drop the other's
  // record.
  const util::FileGuard guard(runs_path(config_dir));
  auto runs = read_runs(config_dir);
  const auto found =
      std::ranges::find_if(runs, [&](const UnfinishedRun& kept) { return same_folder(kept, run.location, run.udid); });
  if (found != runs.end()) {
    // Only the start date moves. If a record has started_ms 1000, last_finished_ms 900 and
    // had_backup true, a new run at 2000 leaves 900 and true in place whatever the new values say,
    // because the folder may already have been altered by the run that was cut short.
    found->started_ms = run.started_ms;
  } else {
    runs.push_back(run);
  }
  write_runs(config_dir, runs);
}

void forget_unfinished_run(const fs::path& config_dir, std::string_view location, std::string_view udid) {
  const util::FileGuard guard(runs_path(config_dir));
  auto runs = read_runs(config_dir);
  const auto removed = std::erase_if(runs, [&](const UnfinishedRun& run) { return same_folder(run, location, udid); });
  // The file stays untouched when no record matched; duplicates of the same pair all go together.
  if (removed != 0) write_runs(config_dir, runs);
}

std::optional<UnfinishedRun> unfinished_run(const fs::path& config_dir, std::string_view location,
                                            std::string_view udid) {
  for (auto& run : read_runs(config_dir)) {
    if (same_folder(run, location, udid)) return std::move(run);
  }
  return std::nullopt;
}

std::vector<UnfinishedRun> unfinished_runs(const fs::path& config_dir) { return read_runs(config_dir); }

std::optional<fs::path> config_folder(const host::AppHandle& app) {
  auto settings = settings_path(app);
  if (!settings) return std::nullopt;
  return settings->parent_path();
}

void remove_unfinished_first_backups(const host::AppHandle& app) {
  const auto config = config_folder(app);
  if (!config) return;
  const auto roots = location_roots(app);
  // The loop runs over its own copy of the list, so forgetting a record inside it can rewrite the
  // file without disturbing the iteration.
  for (const auto& run : unfinished_runs(*config)) {
    if (run.had_backup) continue;
    // Only a location of the settings, and only a name that is a device id, is touched.
    const auto id = parse_backup_id(run.udid);
    // An id with a timestamp, such as "<udid>@<timestamp>", or with a location key does not name a
    // plain live folder, so it is skipped and its record stays.
    if (std::ranges::find(roots, run.location) == roots.end() || !id || id->timestamp || id->location_key) continue;
    const fs::path root(run.location);
    std::error_code error;
    if (!fs::is_directory(root, error)) continue;  // unplugged: looked at again at a later start
    // The claim lasts to the end of this pass, covering the check, the deletion and the
    // forgetting. Without a claim the record is kept for a later start.
    auto claim = claim_device(run.udid, root);
    if (!claim) continue;
    const fs::path folder = root / run.udid;
    // The status is that of the name itself, so a link placed there does not count as a directory
    // and is not removed.
    const auto status = fs::symlink_status(folder, error);
    if (fs::is_directory(status) && !holds_backup_files(folder)) fs::remove_all(folder, error);
    // The path is looked at afresh instead of relying on the deletion's result: a folder that was
    // already gone also clears its record, while one that was only partly deleted keeps it.
    if (!fs::exists(fs::symlink_status(folder, error))) forget_unfinished_run(*config, run.location, run.udid);
  }
}

}  // namespace vlm::archive
