#include "device/backup_run.hpp"

#include <time.h>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <system_error>

#include "archive/backup_dirs.hpp"
#include "archive/device_busy.hpp"
#include "archive/leftovers.hpp"
#include "archive/locations.hpp"
#include "archive_ops/create_archive.hpp"
#include "archive_ops/known_backups.hpp"
#include "archive_ops/unfinished_runs.hpp"
#include "backup/backup_keys.hpp"
#include "backup/open_backup.hpp"
#include "device/backup_control.hpp"
#include "device/backup_progress.hpp"
#include "device/engine.hpp"
#include "device/pairing.hpp"
#include "device/unfinished_backup.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace vlm::device {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

bool valid_udid(std::string_view udid) {
  if (udid.empty()) return false;
  for (const char c : udid) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

BackupError unknown(std::string message) { return new_backup_error("Unknown", std::move(message), true); }

bool non_empty(const fs::path& file) {
  const auto stamp = platform::file_stamp(file);
  return stamp && stamp->size != 0;
}

bool written_since(const fs::path& file, std::int64_t start_ns) {
  const auto stamp = platform::file_stamp(file);
  return stamp && stamp->size != 0 && stamp->modified_ns >= start_ns;
}

// The wall clock the kernel stamps files with: the precise clock runs up to a tick ahead of it, so a
// file written just after the start could otherwise look older than the run.
std::int64_t file_clock_now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct RunOutcome {
  enum class Kind { finished, cancelled, not_trusted, wait_failed };
  Kind kind = Kind::finished;
  bool success = false;
  bool exited = false;  // the tool ended by itself (its last lines may still be in the pipe)
  std::string text;     // wait failed
};

// The backup pairs by itself first: on a phone known not to be paired it would only start a
// second wait for the Trust answer beside the one already waiting.
std::optional<BackupError> known_refusal(const std::string& udid) {
  if (const auto state = known_pairing(udid); state == "prompt" || state == "denied") {
    return new_backup_error("NotTrusted", std::string(not_trusted_text), true);
  } else if (state == "locked") {
    return new_backup_error("DeviceLocked", std::string(device_locked_text), true);
  }
  return std::nullopt;
}

// The mark of a running backup, removed at the run's end unless a quit stopped it.
struct RunMark {
  BackupControl& control;
  std::optional<fs::path> folder;
  ~RunMark() {
    if (!folder) return;
    std::lock_guard lock(control.mutex);
    if (!control.quitting) clear_backup_mark(*folder);
  }
};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The run's place in BackupControl, given up when the tool has ended.
struct Registration {
  BackupControl& control;
  std::shared_ptr<CancelNotifier> notifier;
  ~Registration() { unregister_backup_run(control, notifier); }
};

Json tree_json(const platform::ProcessTreeId& id) {
  return Json{{"boot_id", id.boot_id}, {"marker", id.marker}, {"leader", id.leader}, {"leader_start", id.leader_start}};
}

// The record of the running tool in the configuration folder. A record that cannot be written
// costs only the clean-up after a kill of the application, so the backup goes ahead.
class ToolRecord {
 public:
  explicit ToolRecord(const std::optional<fs::path>& folder) {
    if (folder) file_ = *folder / backup_tool_file_name;
  }
  void write(const platform::ProcessTreeId& id) const {
    if (file_) (void)util::write_file_atomic(*file_, util::to_compact_json(tree_json(id)));
  }
  void remove() const {
    std::error_code ignored;
    if (file_) fs::remove(*file_, ignored);
  }

 private:
  std::optional<fs::path> file_;
};

std::expected<platform::ChildProcess, BackupError> start_backup_tool(const fs::path& root, const std::string& udid,
                                                                     const ToolRecord& record) {
  const auto id = platform::new_process_tree_id();
  if (!id) return std::unexpected(unknown("Couldn't start pymobiledevice3: no process marker could be made."));
  // Written before the start: the marker alone finds the tool again.
  record.write(*id);
  // "--": the tool reads no word after it as an option, whatever the location's name.
  auto child = platform::ChildProcess::spawn_tree({locate_backup_engine(), "backup2", "backup", "--", root.string()},
                                                  {{"PYMOBILEDEVICE3_UDID", udid}}, *id);
  if (child) {
    record.write(*child->tree());
    return std::move(*child);
  }
  record.remove();
  const int error = child.error().error;
  if (error == ENOENT || error == ENOTDIR) return std::unexpected(not_installed_error());
  return std::unexpected(unknown("Couldn't start pymobiledevice3: " + child.error().message));
}

std::chrono::milliseconds trust_wait_of(const BackupRunOptions& options) {
  std::chrono::milliseconds trust_wait = options.trust_wait;
#if VLM_DEVICE_TEST_OVERRIDES
  // Test builds may shorten the Trust wait, so whole-command tests need not wait two minutes.
  if (const char* value = std::getenv("VELMARINTH_TEST_TRUST_WAIT_MS")) {
    trust_wait = std::chrono::milliseconds(std::strtoll(value, nullptr, 10));
  }
#endif
  return trust_wait;
}

// One pass of the wait: how the run ended, or nothing when the pass ended first.
std::optional<RunOutcome> watch_one_pass(platform::ChildProcess& child, StderrTail& tail, CancelNotifier& notifier,
                                         Clock::time_point pass_end, std::chrono::milliseconds trust_wait) {
  while (true) {
    const auto state = child.try_wait();
    if (!state) {
      return RunOutcome{RunOutcome::Kind::wait_failed, false, false, "Backup process error: " + state.error()};
    }
    if (*state) return RunOutcome{RunOutcome::Kind::finished, (*state)->success(), true, {}};
    const auto now = Clock::now();
    if (const auto asked = tail.trust_asked(); asked && now - *asked >= trust_wait) {
      // The tool would wait for the Trust answer without end.
      return RunOutcome{RunOutcome::Kind::not_trusted, false, false, {}};
    }
    if (now >= pass_end) return std::nullopt;
    const auto slice = std::min<Clock::duration>(std::chrono::milliseconds(20), pass_end - now);
    if (notifier.wait_for(slice)) return RunOutcome{RunOutcome::Kind::cancelled, false, false, {}};
  }
}

// Waits, pass after pass, for the tool's end, a cancel or a Trust wait given up.
RunOutcome wait_for_tool(platform::ChildProcess& child, StderrTail& tail, CancelNotifier& notifier,
                         const BackupRunOptions& options) {
  const std::chrono::milliseconds trust_wait = trust_wait_of(options);
  while (true) {
    if (auto outcome = watch_one_pass(child, tail, notifier, Clock::now() + options.pass_interval, trust_wait)) {
      return std::move(*outcome);
    }
  }
}

platform::TreeStop tree_stop_of(const BackupRunOptions& options) {
  platform::TreeStop stop;
  stop.interrupt_grace = options.interrupt_grace;
  stop.stop_grace = options.stop_grace;
  return stop;
}

// Ends the tool and everything it started, also what left its group or outlived its exit: a
// process still writing would leave a half-written folder behind a delete, put a removed folder
// back, or change the folder under the archive copy. Interrupted first, the tool ends its session
// with the phone. True when nothing of it runs any more.
bool end_tool(const RunOutcome& outcome, BackupOutputReader& reader, platform::ChildProcess& child,
              const BackupRunOptions& options) {
  if (!outcome.exited) {
    reader.stop();
    return child.end_tree(tree_stop_of(options));
  }
  // What it left behind may hold the error output open: ended first, the pipe reaches its end.
  const bool ended = child.end_tree(tree_stop_of(options));
  // The tool's last lines, usually the reason it failed, may still be in the pipe.
  reader.finish(options.drain_limit);
  return ended;
}

// The confirmed backup archived at once; an archive that fails is the result's archive_error.
std::expected<BackupResult, BackupError> archive_confirmed_backup(const host::AppHandle& app, const std::string& udid,
                                                                  const fs::path& root, const fs::path& device_folder) {
  backup::forget_live_backup_keys(app, udid);
  app.host().emit("backup-phase", "\"archiving\"");
  const fs::path destination = root / "archives" / udid;
  auto keys = backup::backup_keys_for(app, device_folder, udid);
  std::expected<archive::ArchiveInfo, std::string> archived;
  try {
    archived = app.runtime()
                   .spawn_blocking([device_folder, destination, udid, keys = std::move(keys)]() mutable {
                     return archive::create_archive(device_folder, destination, udid, std::move(keys));
                   })
                   .get();
  } catch (const std::exception& error) {
    return std::unexpected(unknown(error.what()));
  } catch (...) {
    return std::unexpected(unknown("The archive task failed."));
  }
  // Build folders of killed runs go once this one is done.
  archive::sweep_location_later(app, root);
  BackupResult result{util::utf8_lossy(device_folder.string()), udid, std::nullopt, std::nullopt};
  if (archived) {
    archive::set_listing_fields(*archived, root);
    result.archive = std::move(*archived);
  } else {
    result.archive_error = std::move(archived.error());
  }
  return result;
}

// Why an unconfirmed run failed: its own end, else the tool's report (with the free space when the
// disk is full).
BackupError failure_of(const RunOutcome& outcome, const BackupReport& report, const fs::path& root,
                       const BackupRunOptions& options) {
  switch (outcome.kind) {
    case RunOutcome::Kind::cancelled:
      return cancelled_error();
    case RunOutcome::Kind::not_trusted:
      return new_backup_error("NotTrusted", std::string(not_trusted_text), true);
    case RunOutcome::Kind::wait_failed:
      return unknown(outcome.text);
    case RunOutcome::Kind::finished:
      break;
  }
  BackupError error = classify_backup_failure(report);
  if (error.kind == "DiskFull") {
    const auto free = options.free_bytes ? options.free_bytes(root) : platform::volume_free_bytes(root);
    if (free) error.message += free_space_suffix(*free);
  }
  return error;
}

}  // namespace

Json to_json(const BackupResult& result) {
  Json out = Json::object();
  out["backup_path"] = result.backup_path;
  out["udid"] = result.udid;
  if (result.archive) {
    Json archive;
    archive::to_json(archive, *result.archive);
    out["archive"] = std::move(archive);
  } else {
    out["archive"] = nullptr;
  }
  out["archive_error"] = result.archive_error ? Json(*result.archive_error) : Json(nullptr);
  return out;
}

bool has_complete_backup(const fs::path& folder) {
  return non_empty(folder / "Manifest.plist") && non_empty(folder / "Manifest.db") &&
         non_empty(folder / "Status.plist");
}

void cancel_backup(const host::AppHandle& app) { cancel_running_backup(app.state<BackupControl>()); }

bool end_leftover_backup_tool(const fs::path& config_dir, const platform::TreeStop& stop) {
  const fs::path file = config_dir / backup_tool_file_name;
  std::error_code ignored;
  if (!fs::exists(file, ignored)) return true;
  platform::ProcessTreeId id;
  if (const auto text = util::read_file(file)) {
    const auto parsed = util::parse_json(*text);
    if (parsed && parsed->is_object()) {
      const Json& record = *parsed;
      if (record.contains("boot_id") && record["boot_id"].is_string())
        id.boot_id = record["boot_id"].get<std::string>();
      if (record.contains("marker") && record["marker"].is_string()) id.marker = record["marker"].get<std::string>();
      if (record.contains("leader") && record["leader"].is_number_unsigned()) id.leader = record["leader"].get<int>();
      if (record.contains("leader_start") && record["leader_start"].is_number_unsigned()) {
        id.leader_start = record["leader_start"].get<std::uint64_t>();
      }
    }
  }
  // An unreadable record finds nothing (no marker): nothing is ended on a guess.
  const bool ended = id.marker.empty() || platform::end_process_tree(id, stop);
  if (ended) fs::remove(file, ignored);
  return ended;
}

std::expected<BackupResult, BackupError> run_backup(const host::AppHandle& app, std::string_view udid_view,
                                                    const BackupRunOptions& options) {
  const std::string udid(udid_view);
  if (!valid_udid(udid)) return std::unexpected(unknown("Invalid device id: " + udid));
  if (auto refusal = known_refusal(udid)) return std::unexpected(std::move(*refusal));
  const auto root = archive::device_storage_root(app, udid);
  if (!root) return std::unexpected(unknown(root.error()));
  const fs::path device_folder = *root / udid;

  // Registered before the tool starts, so a cancel during the start is kept for the first pass.
  BackupControl& control = app.state<BackupControl>();
  // Counted to its very end (the tool stopped, partial files removed, the archive made), which a
  // quit waits for.
  const WorkInProgress counted(control, &BackupControl::backup_runs);
  const auto notifier = register_backup_run(control);
  if (!notifier) return std::unexpected(unknown(std::string(backup_running_text)));
  auto registration = std::make_unique<Registration>(control, notifier);

  // Held to the end, the archive step included: nothing else may touch the device's folders.
  auto claim = archive::claim_device(udid, *root);
  if (!claim) return std::unexpected(unknown(claim.error()));
  const bool had_complete_backup = has_complete_backup(device_folder);
  const std::string location = archive::path_text(*root);
  // Until a run finishes, the live folder mixes its files with the last finished run's.
  const auto config = archive::config_folder(app);
  const bool was_unfinished = config && archive::unfinished_run(*config, location, udid);
  if (config) {
    archive::record_run_started(
        *config, {location, udid, now_ms(), had_complete_backup ? archive::status_date_ms(device_folder) : std::nullopt,
                  had_complete_backup});
  }
  if (options.mark_folder) mark_backup_started(*options.mark_folder, udid, now_ms());
  const RunMark mark{control, options.mark_folder};
  if (options.registered) options.registered();

  const ToolRecord record(options.mark_folder);
  // Taken before the start: the tool already runs while its record is written, and may have written
  // its manifest by the time the start returns.
  const std::int64_t start_ns = file_clock_now_ns();
  auto child = start_backup_tool(*root, udid, record);
  if (!child) return std::unexpected(std::move(child.error()));
  auto tail = std::make_shared<StderrTail>();
  const host::AppHandle events = app;  // NOLINT(performance-unnecessary-copy-initialization): kept by the reader thread
  BackupOutputReader reader(child->take_stderr(), tail, [events](const std::string& event, const std::string& payload) {
    events.host().emit(event, payload);
  });
  const RunOutcome outcome = wait_for_tool(*child, *tail, *notifier, options);
  registration.reset();
  // Kept when something survived SIGKILL, so the next start tries again.
  if (end_tool(outcome, reader, *child, options)) record.remove();

  // The tool's own end decides: it writes a finished Status.plist when it starts, so the files say
  // nothing of the end, and ending it early would leave the phone's sync lock held. An ERROR record
  // on exit 0 is a handled failure; a cancel on the phone never confirms a backup.
  const BackupReport report = tail->report();
  const bool confirmed = outcome.kind == RunOutcome::Kind::finished && outcome.success && !report.last_error &&
                         !report.cancelled_on_device && written_since(device_folder / "Manifest.db", start_ns);
  if (confirmed) {
    if (config) archive::forget_unfinished_run(*config, location, udid);
    return archive_confirmed_backup(app, udid, *root, device_folder);
  }
  if (!had_complete_backup) {
    std::error_code ignored;
    fs::remove_all(device_folder, ignored);
  }
  // A folder gone, or one the tool never wrote to (it writes Info.plist first), is as it was.
  std::error_code ignored;
  const bool untouched = !had_complete_backup
                             ? !fs::exists(fs::symlink_status(device_folder, ignored))
                             : !was_unfinished && !written_since(device_folder / "Info.plist", start_ns);
  if (config && untouched) archive::forget_unfinished_run(*config, location, udid);
  return std::unexpected(failure_of(outcome, report, *root, options));
}

}  // namespace vlm::device
