// The backup run against the stand-in tool writing a generated backup: through vlm-invoke (the real
// dispatcher, its events and the 3-second pass) and in direct calls with shrunk intervals.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "archive/device_busy.hpp"
#include "archive_ops_support.hpp"
#include "backup/backup_keys.hpp"
#include "backup/open_backup.hpp"
#include "device/backup_control.hpp"
#include "device/backup_run.hpp"
#include "device/unfinished_backup.hpp"
#include "platform/process.hpp"
#include "stand_in.hpp"
#include "support/files.hpp"
#include "support/invoke_session.hpp"
#include "support/waits.hpp"

namespace vlm::device {
namespace {

namespace fs = std::filesystem;
using archive::testing::ArchiveSandbox;
using archive::testing::Encryption;
using archive::testing::udid;
using testing::StandIn;

// What one vlm-invoke run printed, with answers kept apart from events. Each list keeps its own
// order, so positions compare within a list; order between an answer and an event can't be read
// from it.
struct Session {
  std::vector<Json> answers;  // in print order: plain requests' and id requests' answers
  std::vector<Json> events;
  Json answer(const Json& id) const {
    for (const auto& answer : answers) {
      if (answer.contains("id") && answer["id"] == id) return answer;
    }
    // A null equals none of the expected records, so an answer that never came fails the
    // comparison in the test.
    return nullptr;
  }
  // Payloads alone, in the order the events were printed.
  std::vector<Json> events_named(std::string_view name) const {
    std::vector<Json> found;
    for (const auto& event : events) {
      if (event["event"] == name) found.push_back(event["payload"]);
    }
    return found;
  }
};

// One vlm-invoke run over request lines (objects written as they are).
Session invoke(const fs::path& scratch, const std::vector<Json>& requests) {
  auto run = vlm::testing::invoke_lines(VLM_INVOKE, scratch, vlm::testing::request_lines(requests));
  Session session;
  // EXPECT instead of ASSERT, since ASSERT can't be used in a function that returns a value. A
  // nonzero exit still hands back what was printed; a run that did not start gives an empty
  // session.
  EXPECT_TRUE(run && run->exit.exit_code == 0) << (run ? run->exit.standard_error : std::string("not started"));
  if (!run) return session;
  session.answers = std::move(run->answers);
  session.events = std::move(run->events);
  return session;
}

Json run_request() { return Json{{"cmd", "run_backup"}, {"args", {{"udid", udid}}}}; }
// With an id the request does not hold back the lines after it, so a cancel or a second run can be
// sent while it goes on. Its answer may come after theirs and is found by id, not by position.
// Without an id, as above, the runs go one after another.
Json run_request(int id) { return Json{{"id", id}, {"cmd", "run_backup"}, {"args", {{"udid", udid}}}}; }
Json cancel_request() { return Json{{"cmd", "cancel_backup"}, {"args", Json::object()}}; }
// Put between a run and its cancel, so that the cancel meets a run that has already reached the
// named event and not one still starting.
Json await_event(std::string_view name) { return Json{{"await_event", name}}; }

class BackupRun : public ::testing::Test {
 protected:
  BackupRun() {
    auto written = archive::testing::live_backup_builder(Encryption::plain).write(source_);
    if (!written) throw std::runtime_error(written.error());
  }

  // A backup step writing the generated backup, with the given extra fields.
  Json backup_step(Json extra = Json::object()) const {
    Json step{{"backup", true}, {"source", source_.string()}};
    // Fields in extra replace those of the same name, so a test could also change the source.
    step.update(extra);
    return step;
  }
  // Successive tool starts take successive steps. A single step serves repeated runs too, which
  // the tests that run the same backup several times rely on.
  void scenario(const std::vector<Json>& steps) { stand_in_.set({{"backup2 backup", steps}}); }

  fs::path live() const { return sandbox_.live_dir(udid); }
  std::vector<fs::path> archives() const {
    std::vector<fs::path> found;
    // The error is ignored on purpose: before the first archive the device's folder doesn't exist,
    // the iterator is then at its end, and the result is empty.
    std::error_code ignored;
    for (const auto& entry :
         fs::directory_iterator(sandbox_.storage_root() / "archives" / std::string(udid), ignored)) {
      // Names starting with a dot are left out, so they don't count as archives.
      if (!entry.path().filename().string().starts_with(".")) found.push_back(entry.path());
    }
    return found;
  }
  // True as well when the tool was never started, so it proves a stop only in tests where a start
  // is certain, such as after an awaited progress event.
  bool tool_processes_gone() const {
    for (const auto& call : stand_in_.calls()) {
      if (testing::process_alive(call.pid)) return false;
    }
    return true;
  }
  // A complete backup of an earlier run, older than any run of the test.
  void earlier_backup() {
    // Filling the live folder before the run turns it from a first backup into a later one, and
    // this decides whether a cancelled run removes the folder.
    auto written = archive::testing::live_backup_builder(Encryption::plain).write(live());
    if (!written) throw std::runtime_error(written.error());
  }

  // Short intervals for direct calls, so passes come every 100 ms. The drain limit bounds how long
  // the tool's error output is still read after its exit; it has to exceed the time slow event
  // handlers need, see the test with 150 bars.
  BackupRunOptions quick() const {
    BackupRunOptions options;
    options.pass_interval = std::chrono::milliseconds(100);
    options.stop_grace = std::chrono::milliseconds(3000);
    options.drain_limit = std::chrono::milliseconds(500);
    return options;
  }

  ArchiveSandbox sandbox_;
  StandIn stand_in_;
  // Initialised from sandbox_, so it must stay declared after it: members are built in declaration
  // order.
  fs::path source_ = sandbox_.root() / "generated";
};

TEST_F(BackupRun, FirstBackupReportsProgressAndArchivesAtOnce) {
  scenario({backup_step({{"passcode", true}})});
  const auto session = invoke(sandbox_.root(), {run_request()});
  ASSERT_EQ(session.answers.size(), 1u);
  // A successful answer carries either an archive or an archive error. The run itself counts as
  // done in both cases, so both fields are checked.
  const Json& answer = session.answers[0];
  ASSERT_TRUE(answer["ok"]) << answer;
  const Json& value = answer["value"];
  EXPECT_EQ(value["backup_path"], live().string());
  EXPECT_EQ(value["udid"], udid);
  EXPECT_TRUE(value["archive_error"].is_null());
  ASSERT_TRUE(value["archive"].is_object()) << value;
  EXPECT_EQ(value["archive"]["udid"], udid);
  ASSERT_EQ(archives().size(), 1u);
  EXPECT_TRUE(fs::exists(archives()[0] / "archive.json"));
  EXPECT_TRUE(fs::exists(live() / "Manifest.db"));

  const auto progress = session.events_named("backup-progress");
  std::vector<double> percents;
  for (const auto& item : progress) percents.push_back(item["percent"].get<double>());
  // Two bars at 0 arrive as two events; repeated figures are passed on as they come.
  EXPECT_EQ(percents, (std::vector<double>{0, 0, 10, 45, 80, 100}));
  EXPECT_TRUE(progress[0]["eta_seconds"].is_null());  // "?" before the first figure
  EXPECT_EQ(progress[0]["elapsed_seconds"], 0);
  EXPECT_TRUE(progress.back()["eta_seconds"].is_number_unsigned());
  // The prompt is followed by an empty message, which tells the page to take it down.
  EXPECT_EQ(session.events_named("backup-note"),
            (std::vector<Json>{Json{{"message", "Enter your device passcode on the device to continue the backup."}},
                               Json{{"message", ""}}}));
  EXPECT_EQ(session.events_named("backup-phase"), std::vector<Json>{"archiving"});
  // The phase comes after the last progress event.
  const auto phase = std::find_if(session.events.begin(), session.events.end(),
                                  [](const Json& event) { return event["event"] == "backup-phase"; });
  // The search starts at the phase event. Had it not been found the range would be empty and this
  // would hold for nothing, but the check above already requires exactly one.
  EXPECT_TRUE(
      std::none_of(phase, session.events.end(), [](const Json& event) { return event["event"] == "backup-progress"; }));
  const auto calls = stand_in_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The tool gets the storage root and not the device's folder; live() is the folder that results
  // beneath it. "--" ends the options, so a path beginning with a dash is still read as a path.
  // The device id is not among the arguments and is checked separately.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"backup2", "backup", "--", sandbox_.storage_root().string()}));
  EXPECT_EQ(calls[0].udid, std::string(udid));
}

TEST_F(BackupRun, ACompleteBackupIsArchivedOnlyOnceTheToolHasEnded) {
  // All files are written (Status.plist "finished" since the start), but the tool goes on: it is
  // neither stopped nor archived before it ends by itself.
  scenario({backup_step({{"hang_after", 4}})});
  const auto session = invoke(sandbox_.root(), {run_request()});
  ASSERT_EQ(session.answers.size(), 1u);
  ASSERT_TRUE(session.answers[0]["ok"]) << session.answers[0];
  EXPECT_TRUE(session.answers[0]["value"]["archive"].is_object());
  EXPECT_EQ(archives().size(), 1u);
  const auto calls = stand_in_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].end) << "the tool was stopped";
  EXPECT_TRUE(tool_processes_gone());
}

TEST_F(BackupRun, AnErrorRecordOnExitZeroIsAFailureEvenWithEveryFileWritten) {
  scenario({backup_step({{"error", "Internal Error"}})});
  const auto session = invoke(sandbox_.root(), {run_request()});
  ASSERT_EQ(session.answers.size(), 1u);
  // Neither the exit code nor the complete files decide here: the logged error does. As this was a
  // first backup, its folder is removed although every file in it was written.
  EXPECT_EQ(session.answers[0]["error"],
            (Json{{"kind", "Unknown"}, {"message", std::string(internal_error_text)}, {"retryable", true}}));
  EXPECT_TRUE(archives().empty());
  EXPECT_FALSE(fs::exists(live()));
}

TEST_F(BackupRun, FailuresThroughTheCommandAreRecordsByKind) {
  // Successive runs of one session take successive steps.
  const std::vector<std::pair<Json, Json>> rows = {
      {backup_step({{"stop_at", 45}, {"stderr", "ConnectionAbortedError: the muxer went away\n"}}),
       {{"kind", "Connection"},
        {"message", "Lost connection to your iOS device. Check the cable and try again."},
        {"retryable", true}}},
      {backup_step({{"stop_at", 45}, {"stderr", "BrokenPipeError: [Errno 32] Broken pipe\n"}}),
       {{"kind", "Unknown"},
        {"message", "Backup failed: BrokenPipeError: [Errno 32] Broken pipe"},
        {"retryable", true}}},
      {backup_step({{"stop_at", 0}}), {{"kind", "Unknown"}, {"message", "Backup failed."}, {"retryable", true}}},
      {backup_step({{"stop_at", 10}, {"error", "Device is password protected. Please unlock and retry"}}),
       {{"kind", "DeviceLocked"},
        {"message",
         "Your iOS device is locked. Unlock it (and enter the passcode if prompted on the device), then try again."},
        {"retryable", true}}},
      {backup_step({{"stop_at", 10}, {"exception", "pymobiledevice3.exceptions.PasswordRequiredError"}}),
       {{"kind", "Encrypted"},
        {"message",
         "This device has encrypted local backups enabled. Enter the backup password when prompted, or disable "
         "\"Encrypt Local Backup\" in Finder, then try again."},
        {"retryable", true}}},
  };
  std::vector<Json> steps;
  std::vector<Json> requests;
  // Steps and requests are built from the same rows in the same order, so run i takes step i and
  // answer i belongs to row i.
  for (const auto& [step, expected] : rows) {
    steps.push_back(step);
    requests.push_back(run_request());
  }
  scenario(steps);
  const auto session = invoke(sandbox_.root(), requests);
  ASSERT_EQ(session.answers.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(session.answers[i], (Json{{"ok", false}, {"error", rows[i].second}})) << i;
  }
  // Every run was a first backup: no half-written folder stays.
  EXPECT_FALSE(fs::exists(live()));
  // Archiving must not begin after a failed run.
  EXPECT_TRUE(session.events_named("backup-phase").empty());
}

TEST_F(BackupRun, RefusedRunsTouchNoFolder) {
  scenario({backup_step()});
  // The variable stays set until the test ends, so each run here, the last one included, also
  // lacks its tool.
  vlm::testing::ScopedEnv missing("VELMARINTH_PMD3", (sandbox_.root() / "no-such-tool").string());
  const auto session =
      invoke(sandbox_.root(), {run_request(), Json{{"cmd", "run_backup"}, {"args", {{"udid", "../x"}}}},
                               Json{{"cmd", "run_backup"}, {"args", {{"udid", ""}}}},
                               Json{{"cmd", "run_backup"}, {"args", {{"udid", "C:x"}}}},
                               Json{{"cmd", "run_backup"}, {"args", Json::object()}}, cancel_request()});
  // The answers come in request order. The bad ids are refused as ids although the tool is missing
  // too, so the id is checked before the tool is looked for. "../x", an empty id and "C:x" would
  // each lead to a path other than a device's own folder.
  ASSERT_EQ(session.answers.size(), 6u);
  EXPECT_EQ(session.answers[0]["error"],
            (Json{{"kind", "NotInstalled"},
                  {"message",
                   "The backup engine (pymobiledevice3) isn't available. Install it, or set VELMARINTH_PMD3 to its "
                   "path, then try again."},
                  {"retryable", false}}));
  EXPECT_EQ(session.answers[1]["error"],
            (Json{{"kind", "Unknown"}, {"message", "Invalid device id: ../x"}, {"retryable", true}}));
  EXPECT_EQ(session.answers[2]["error"]["message"], "Invalid device id: ");
  EXPECT_EQ(session.answers[3]["error"]["message"], "Invalid device id: C:x");
  EXPECT_TRUE(session.answers[4]["error"].is_string());  // the command layer's argument text
  // A cancel with nothing running is a success without effect, not an error.
  EXPECT_EQ(session.answers[5], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_FALSE(fs::exists(live()));
  // Not one of the refused requests got as far as starting the tool.
  EXPECT_TRUE(stand_in_.calls().empty());

  // The location now points to a folder that doesn't exist. The tool is still missing, yet the
  // answer names the location, so that check comes first.
  sandbox_.write_settings({sandbox_.root() / "unplugged"});
  const auto unplugged = invoke(sandbox_.root(), {run_request()});
  ASSERT_EQ(unplugged.answers.size(), 1u);
  EXPECT_EQ(unplugged.answers[0]["error"]["kind"], "Unknown");
  EXPECT_TRUE(
      unplugged.answers[0]["error"]["message"].get<std::string>().starts_with("Archive location isn't available"));
}

TEST_F(BackupRun, CancelDuringAFirstBackupRemovesTheFolderAndTheTool) {
  scenario({backup_step({{"progress", {10, 20}}, {"hang_after", 60}, {"stop_at", 20}})});
  const auto session = invoke(sandbox_.root(), {run_request(1), await_event("backup-progress"), cancel_request()});
  EXPECT_EQ(session.answer(1),
            (Json{{"id", 1},
                  {"ok", false},
                  {"error", {{"kind", "Cancelled"}, {"message", "Backup cancelled."}, {"retryable", true}}}}));
  // No backup was there before the run, so the partial folder is worth nothing and must go, along
  // with the process that was writing it.
  EXPECT_FALSE(fs::exists(live()));
  EXPECT_TRUE(tool_processes_gone());
}

TEST_F(BackupRun, CancelDuringALaterBackupKeepsTheFolder) {
  earlier_backup();
  scenario({backup_step({{"hang_after", 60}, {"stop_at", 20}})});
  const auto session = invoke(sandbox_.root(), {run_request(1), await_event("backup-progress"), cancel_request()});
  EXPECT_EQ(session.answer(1)["error"]["kind"], "Cancelled");
  // The folder held a complete backup before the run; a cancel must not cost the user that one. It
  // is not archived either, since the run did not succeed.
  EXPECT_TRUE(fs::exists(live() / "Manifest.db"));
  EXPECT_TRUE(archives().empty());
}

TEST_F(BackupRun, CancelWhileArchivingChangesNothing) {
  scenario({backup_step()});
  // Waiting for the phase event puts the cancel after the tool's end. From there on a cancel has
  // nothing to stop, and the run still answers with success and its archive.
  const auto session = invoke(sandbox_.root(), {run_request(1), await_event("backup-phase"), cancel_request()});
  EXPECT_EQ(session.answer(1)["ok"], true) << session.answer(1);
  EXPECT_EQ(archives().size(), 1u);
}

TEST_F(BackupRun, WhileARunIsRegisteredTheDeviceIsBusy) {
  earlier_backup();
  // The archive the deletion names is there: the refusal is the busy device, not a missing archive.
  vlm::testing::write_file(
      sandbox_.storage_root() / "archives" / std::string(udid) / "2024-01-01_000000" / "archive.json", "{}");
  scenario({backup_step({{"hang_after", 60}, {"stop_at", 20}})});
  // The run with id 1 holds the device while the second run, the archiving and the deletion are
  // each refused. The cancel comes last, because it frees the device and the requests before it
  // would otherwise be accepted.
  const auto session = invoke(
      sandbox_.root(), {run_request(1), await_event("backup-progress"), run_request(),
                        Json{{"cmd", "archive_backup"}, {"args", {{"udid", udid}}}},
                        Json{{"cmd", "delete_archive"}, {"args", {{"id", std::string(udid) + "@2024-01-01_000000"}}}},
                        cancel_request()});
  // Three refusals, the cancel's answer and the ended run. The refusals come first in request
  // order; the run's own answer is looked up by id because its place beside the cancel's is not
  // fixed.
  ASSERT_EQ(session.answers.size(), 5u);
  EXPECT_EQ(session.answers[0]["error"],
            (Json{{"kind", "Unknown"},
                  {"message", "A backup is already running. Wait for it to finish or cancel it first."},
                  {"retryable", true}}));
  EXPECT_EQ(session.answers[1]["error"], archive::device_busy_text);
  EXPECT_EQ(session.answers[2]["error"], archive::device_busy_text);
  EXPECT_EQ(session.answer(1)["error"]["kind"], "Cancelled");
  // The refused second run must not have started a tool of its own.
  EXPECT_EQ(stand_in_.calls().size(), 1u);
}

TEST_F(BackupRun, ADeviceHeldByAnotherProcessIsRefusedBeforeTheToolStarts) {
  earlier_backup();
  scenario({backup_step()});
  // This test's process is the other window: it holds the device's lock in the location.
  auto claim = archive::claim_device(udid, sandbox_.storage_root());
  ASSERT_TRUE(claim) << claim.error();
  const auto session = invoke(sandbox_.root(), {run_request()});
  ASSERT_EQ(session.answers.size(), 1u);
  // A different text from the one for a device that is busy in the same application, since here
  // there is no run the user could cancel in this window.
  EXPECT_EQ(session.answers[0]["error"]["message"], archive::device_busy_elsewhere_text) << session.answers[0];
  EXPECT_TRUE(stand_in_.calls().empty());
  EXPECT_TRUE(fs::exists(live() / "Manifest.db"));
}

// Killed without a chance to end its children, the application takes the tool with it, even one
// that writes nothing and so would never learn of the closed pipe.
TEST_F(BackupRun, TheToolEndsWhenTheApplicationIsKilled) {
  earlier_backup();
  stand_in_.set({{"backup2 backup", {Json{{"hang", 60}}}}});
  // Started directly instead of through invoke(), which waits for the end: this test needs the
  // process id while the run is still going.
  auto app = platform::ChildProcess::spawn({VLM_INVOKE, "run_backup", Json{{"udid", udid}}.dump()});
  ASSERT_TRUE(app) << app.error().message;
  // The kill has to wait until the tool has been started, or there would be no child whose end
  // could be checked.
  ASSERT_TRUE(vlm::testing::wait_until([&] { return !stand_in_.calls().empty(); }));
  const auto calls = stand_in_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Shows that the tool was alive before the kill, so its end below is not an earlier exit.
  ASSERT_TRUE(testing::process_alive(calls[0].pid));
  ::kill(app->pid(), SIGKILL);
  ASSERT_TRUE(app->wait_for(std::chrono::seconds(60)));
  // Polled, since the tool may end a moment after the application. Its own hang of 60 seconds
  // would keep it alive far longer.
  EXPECT_TRUE(vlm::testing::wait_until([&] { return !testing::process_alive(calls[0].pid); }));
  EXPECT_TRUE(fs::exists(live() / "Manifest.db"));
}

TEST_F(BackupRun, AToolWritingOnAfterTerminateIsAwaitedBeforeTheFolderGoes) {
  scenario({backup_step({{"hang_after", 60}, {"stop_at", 20}, {"term_writes_ms", 1000}})});
  const auto session = invoke(sandbox_.root(), {run_request(1), await_event("backup-progress"), cancel_request()});
  EXPECT_EQ(session.answer(1)["error"]["kind"], "Cancelled");
  EXPECT_FALSE(fs::exists(live()));
  EXPECT_TRUE(tool_processes_gone());
}

// --- direct calls ---

TEST_F(BackupRun, ACancelWhileTheToolStartsIsKept) {
  scenario({backup_step()});
  auto options = quick();
  // Called once the run is registered, before the tool has ended its start. The cancel finds no
  // process to stop at this point, so it has to be remembered and applied afterwards; the step
  // itself would otherwise succeed.
  options.registered = [&] { cancel_backup(sandbox_.app()); };
  const auto result = run_backup(sandbox_.app(), udid, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), cancelled_error());
  EXPECT_FALSE(fs::exists(live()));
  // The slot is free again.
  EXPECT_EQ(sandbox_.app().state<BackupControl>().running, nullptr);
}

using vlm::testing::wait_until;

// A quit stops a hanging first backup: the run ends as cancelled, its folder and tool are gone,
// and its mark stays for the next start, with the stop's time. A run that ends by itself (here
// cancelled from the page) takes its mark with it.
TEST_F(BackupRun, AQuitStopsTheRunAndLeavesItsMarkForTheNextStart) {
  const fs::path config = sandbox_.config_dir();
  // One step for the run cancelled from the page, one for the run stopped by the quit. Both hang,
  // so neither can end by itself first.
  scenario({backup_step({{"progress", {10, 20}}, {"hang_after", 60}, {"stop_at", 20}}),
            backup_step({{"hang_after", 60}, {"stop_at", 20}})});
  auto options = quick();
  options.mark_folder = config;

  // run_backup blocks until the run is over, so it runs on another thread while this one cancels.
  auto cancelled = std::async(std::launch::async, [&] { return run_backup(sandbox_.app(), udid, options); });
  // Info.plist in the live folder shows that the tool is writing, so the cancel hits a run in full
  // progress.
  ASSERT_TRUE(wait_until([&] { return fs::exists(live() / "Info.plist"); }));
  EXPECT_TRUE(fs::exists(config / unfinished_backup_file_name));
  cancel_backup(sandbox_.app());
  ASSERT_FALSE(cancelled.get());
  EXPECT_FALSE(fs::exists(config / unfinished_backup_file_name));

  BackupControl& control = sandbox_.app().state<BackupControl>();
  auto stopped = std::async(std::launch::async, [&] { return run_backup(sandbox_.app(), udid, options); });
  ASSERT_TRUE(wait_until([&] { return fs::exists(live() / "Info.plist"); }));
  EXPECT_TRUE(work_in_progress(control));
  // The stop's time is written into the existing mark before the run is stopped. The cancelled end
  // that follows must leave the mark alone, unlike the cancel above.
  mark_backup_stopped(config, 1'700'000'000'000);
  // True says that the run ended within the 20 seconds, so the result can be fetched next without
  // a long wait.
  EXPECT_TRUE(stop_for_quit(control, std::chrono::seconds(20)));
  const auto result = stopped.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), cancelled_error());
  EXPECT_FALSE(fs::exists(live()));
  EXPECT_TRUE(tool_processes_gone());
  EXPECT_FALSE(work_in_progress(control));

  // Taking the mark also removes it, so the second call below finds nothing and the next start
  // reports the interruption once.
  const auto mark = take_unfinished_backup(config);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->udid, udid);
  EXPECT_GT(mark->started_ms, 0);
  EXPECT_EQ(mark->stopped_ms, 1'700'000'000'000);
  // Told once.
  EXPECT_FALSE(take_unfinished_backup(config));
  // While quitting, a run that starts anyway ends at once.
  scenario({backup_step()});
  // The control stays in its quitting state after the stop. The step would complete normally, so
  // the cancelled error can come from that state alone.
  const auto late = run_backup(sandbox_.app(), udid, options);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), cancelled_error());
}

TEST_F(BackupRun, DiskFullTellsTheFreeSpace) {
  scenario({backup_step({{"stop_at", 45}, {"error", "Not enough disk space"}})});
  auto options = quick();
  // Replaces the real disk query, so the text doesn't depend on the machine: 2,684,354,560 bytes
  // are 2.5 GB.
  options.free_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(2'684'354'560); };
  const auto result = run_backup(sandbox_.app(), udid, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, "DiskFull");
  EXPECT_EQ(result.error().message, std::string(disk_full_text) + " (2.5 GB was free when it failed.)");
}

TEST_F(BackupRun, AnEncryptedBackupIsArchivedOnlyWithARememberedPassword) {
  // The fixture has already written a plain backup here; it is removed first so that no plain file
  // stays among the encrypted ones.
  fs::remove_all(source_);
  auto written = archive::testing::live_backup_builder(Encryption::encrypted).write(source_);
  ASSERT_TRUE(written) << written.error();
  scenario({backup_step()});
  const auto locked = run_backup(sandbox_.app(), udid, quick());
  ASSERT_TRUE(locked) << locked.error().message;
  // The backup itself succeeded and is kept. Without the password it can't be archived, which is
  // told beside the result and not as a failure of the run.
  EXPECT_FALSE(locked->archive);
  EXPECT_EQ(locked->archive_error, std::string(backup::locked_backup_text));

  // Remembered in the application's state, so the second run finds it without being given a
  // password itself.
  backup::remember_backup_password(sandbox_.app(), udid, std::string(archive::testing::password));
  const auto unlocked = run_backup(sandbox_.app(), udid, quick());
  ASSERT_TRUE(unlocked) << unlocked.error().message;
  ASSERT_TRUE(unlocked->archive) << unlocked->archive_error.value_or("");
  EXPECT_FALSE(unlocked->archive_error);
}

TEST_F(BackupRun, TheLastLinesOfAToolThatExitsAtOnceAreClassified) {
  // A burst of bar lines just before the exit, handled slowly, keeps the reason in the pipe when
  // the exit is seen.
  std::string bars;
  // Each bar is an event and each event takes 2 ms below, so 150 bars need at least 300 ms. The
  // tool is gone by then with its error record still unread; the drain limit of 500 ms leaves room
  // to reach it.
  for (int i = 0; i < 150; ++i) bars += "\r 50%|#####     | 50/100 [00:05<00:05, 10.00it/s]";
  scenario({Json{{"backup", true},
                 {"stop_at", 0},
                 {"stderr", bars + "\n"},
                 {"error", "Device is password protected. Please unlock and retry"}}});
  sandbox_.host().on_event = [](const vlm::testing::HeadlessHost::Event&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  // Whether the exit is seen before the last line is a matter of timing, so one good round would
  // prove little.
  for (int round = 0; round < 5; ++round) {
    const auto result = run_backup(sandbox_.app(), udid, quick());
    ASSERT_FALSE(result);
    ASSERT_EQ(result.error().kind, "DeviceLocked") << round << ": " << result.error().message;
  }
}

TEST_F(BackupRun, AGrandchildHoldingTheErrorOutputDelaysTheAnswerByTheBoundAtMost) {
  // The grandchild inherits the error output and keeps it open for 20 seconds, so the pipe doesn't
  // end with the tool. Reading has to stop at the drain limit, here 300 ms.
  scenario({Json{{"backup", true}, {"stop_at", 0}, {"grandchild_s", 20}, {"error", "no device connected"}}});
  auto options = quick();
  options.drain_limit = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  const auto result = run_backup(sandbox_.app(), udid, options);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  // The reason was written before the limit, so giving up on the open pipe doesn't lose it.
  EXPECT_EQ(result.error().kind, "Connection");
  // Far above the limit to allow for slow machines, yet well below the 20 seconds that waiting for
  // the grandchild would take.
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST_F(BackupRun, ACompleteBackupHasAllThreeFilesNonEmpty) {
  const fs::path folder = sandbox_.root() / "check";
  // One or two letters are enough as content: the check asks that the files are there and not
  // empty, not that they can be read as a database or a property list.
  vlm::testing::write_file(folder / "Manifest.db", "db");
  vlm::testing::write_file(folder / "Status.plist", "s");
  EXPECT_FALSE(has_complete_backup(folder));
  vlm::testing::write_file(folder / "Manifest.plist", "p");
  EXPECT_TRUE(has_complete_backup(folder));
  // Emptying one of the three makes the folder incomplete again, so presence alone does not count.
  vlm::testing::write_file(folder / "Manifest.db", "");
  EXPECT_FALSE(has_complete_backup(folder));
}

}  // namespace
}  // namespace vlm::device
