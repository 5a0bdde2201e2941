// Which folder is a device's live backup, and whether its last run finished: backups after a move
// to a second drive, runs stopped by the quit path or killed with the application, against the
// stand-in tool writing generated backups.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "archive/backup_dirs.hpp"
#include "archive_ops/create_archive.hpp"
#include "archive_ops/known_backups.hpp"
#include "archive_ops/unfinished_runs.hpp"
#include "archive_ops_support.hpp"
#include "device/backup_control.hpp"
#include "device/backup_run.hpp"
#include "device/unfinished_backup.hpp"
#include "invoke_session.hpp"
#include "platform/process.hpp"
#include "stand_in.hpp"
#include "util/sqlite.hpp"

namespace vlm::device {
namespace {

namespace fs = std::filesystem;
using archive::testing::ArchiveSandbox;
using archive::testing::Encryption;
using archive::testing::invoke_session;
using archive::testing::udid;
using testing::StandIn;

constexpr std::string_view moved_text = "Written after the move to drive B";

// The phone's messages with one more, newer than the rest, when `extra` is given.
fixtures::BackupBuilder phone_backup(std::optional<std::string_view> extra) {
  auto builder = messages::testing::phone_builder(Encryption::plain);
  auto description = archive::testing::live_messages();
  if (extra) {
    fixtures::SmsMessage added;
    for (const auto& message : description.messages) {
      if (message.text && message.attachments.empty() && !message.associated_type && message.item_type == 0 &&
          !message.chats.empty()) {
        added = message;
      }
    }
    std::int64_t last_id = 0;
    std::int64_t last_date = 0;
    for (const auto& message : description.messages) {
      last_id = std::max(last_id, message.id);
      last_date = std::max(last_date, message.date);
    }
    added.id = last_id + 1;
    added.guid.clear();
    added.text = std::string(*extra);
    added.attributed_body.reset();
    added.summary_info.reset();
    added.date_edited.reset();
    added.date_retracted.reset();
    added.recoverable_chats.clear();
    added.date = last_date + 60;
    added.stored_date.reset();
    description.messages.push_back(std::move(added));
  }
  if (auto added = fixtures::add_messages(builder, description); !added) throw std::runtime_error(added.error());
  if (auto added = fixtures::add_contacts(builder, messages::testing::phone_contacts()); !added) {
    throw std::runtime_error(added.error());
  }
  return builder;
}

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Json value_of(const Json& answer) {
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  return answer.value("value", Json());
}

// The records list_known_backups gives for the device.
std::vector<Json> records_of(const Json& listed) {
  std::vector<Json> found;
  for (const auto& record : listed) {
    if (record["udid"] == udid) found.push_back(record);
  }
  return found;
}

bool hits_text(const Json& hits, std::string_view text) {
  return hits.dump().find(std::string(text)) != std::string::npos;
}

class LiveBackup : public ::testing::Test {
 protected:
  LiveBackup() { write_source(std::nullopt); }

  void write_source(std::optional<std::string_view> extra) {
    fs::remove_all(source_);
    auto written = phone_backup(extra).write(source_);
    if (!written) throw std::runtime_error(written.error());
  }
  Json backup_step(Json extra = Json::object()) const {
    Json step{{"backup", true}, {"source", source_.string()}};
    step.update(extra);
    return step;
  }
  fs::path live() const { return sandbox_.live_dir(udid); }
  fs::path config() const { return sandbox_.config_dir() / "com.velmarinth.app"; }
  // A complete backup of an earlier run, older than any run of the test.
  void earlier_backup() {
    auto written = phone_backup(std::nullopt).write(live());
    if (!written) throw std::runtime_error(written.error());
  }
  BackupRunOptions quick() const {
    BackupRunOptions options;
    options.pass_interval = std::chrono::milliseconds(100);
    options.stop_grace = std::chrono::milliseconds(3000);
    options.drain_limit = std::chrono::milliseconds(500);
    options.mark_folder = config();
    return options;
  }

  ArchiveSandbox sandbox_;
  StandIn stand_in_;
  fs::path source_ = sandbox_.root() / "generated";
};

// Drive A's archive moved to drive B the application's way, then a backup: it goes to B, and the
// device's live backup is B's from then on (listed, searched and archived), while A's older folder
// is listed once as such and read and archived where it lies.
TEST_F(LiveBackup, AfterAMoveToASecondDriveTheLiveBackupIsTheOneTheLastRunWrote) {
  const fs::path drive_a = sandbox_.storage_root();
  const fs::path drive_b = sandbox_.root() / "second drive" / "Velmarinth Backups";
  fs::create_directories(drive_b);
  earlier_backup();
  const auto made = archive::create_archive(live(), drive_a / "archives" / std::string(udid), udid, std::nullopt);
  ASSERT_TRUE(made) << made.error();
  // Archives are named by the second they are made in: the run's own archive, on the drive the
  // imported one goes to, needs a second of its own.
  ASSERT_TRUE(wait_until([&] { return archive::archive_timestamp_now() != made->timestamp; }));
  const fs::path bundle = sandbox_.root() / "out" / "moved.velmarinth";
  fs::create_directories(bundle.parent_path());
  sandbox_.write_settings({drive_a, drive_b});
  write_source(moved_text);
  stand_in_.set({{"backup2 backup", {backup_step()}}});

  const std::string older_id = archive::live_copy_id(udid, drive_a.string());
  auto run =
      invoke_session(sandbox_.root(), {{"export_archive", Json{{"id", made->id}, {"dest", bundle.string()}}},
                                       {"set_default_location", Json{{"root", drive_b.string()}}},
                                       {"import_archive", Json{{"src", bundle.string()}}},
                                       {"run_backup", Json{{"udid", udid}}},
                                       {"list_known_backups", Json::object()},
                                       {"search_messages", Json{{"udid", udid}, {"query", "after the move"}}},
                                       {"search_messages", Json{{"udid", older_id}, {"query", "after the move"}}}});
  ASSERT_EQ(run.answers.size(), 7u);
  for (std::size_t i = 0; i < 3; ++i) value_of(run.answers[i]);
  const Json backed_up = value_of(run.answers[3]);
  EXPECT_EQ(backed_up["backup_path"], (drive_b / std::string(udid)).string());
  ASSERT_TRUE(backed_up["archive"].is_object()) << backed_up.dump();
  EXPECT_EQ(backed_up["archive"]["location"], drive_b.string());
  EXPECT_EQ(backed_up["archive"]["connected"], true);

  const auto records = records_of(value_of(run.answers[4]));
  ASSERT_EQ(records.size(), 2u) << value_of(run.answers[4]).dump();
  const Json& current = records[0]["older"] == false ? records[0] : records[1];
  const Json& older = records[0]["older"] == false ? records[1] : records[0];
  EXPECT_EQ(current["location"], drive_b.string());
  EXPECT_EQ(current["id"], udid);
  EXPECT_EQ(current["unfinished"], false);
  EXPECT_EQ(older["older"], true);
  EXPECT_EQ(older["location"], drive_a.string());
  EXPECT_EQ(older["id"], older_id);
  EXPECT_TRUE(older["last_backup_date_ms"].is_number()) << older.dump();

  EXPECT_TRUE(hits_text(value_of(run.answers[5]), moved_text)) << run.answers[5].dump();
  EXPECT_FALSE(hits_text(value_of(run.answers[6]), moved_text)) << run.answers[6].dump();

  // Archives are named by the second they are made in: the next one waits for a second of its own.
  const std::string run_stamp = backed_up["archive"]["timestamp"].get<std::string>();
  ASSERT_TRUE(wait_until([&] {
    const auto now = archive::archive_timestamp_now();
    return now != run_stamp && now != made->timestamp;
  }));
  // "Archive now" archives B's folder, answered as the listing will give it; the older folder is
  // archived where it lies, into drive A.
  auto archived_run = invoke_session(sandbox_.root(), {{"archive_backup", Json{{"udid", udid}}},
                                                       {"archive_backup", Json{{"udid", older_id}}},
                                                       {"list_archives", Json::object()},
                                                       {"list_known_backups", Json::object()}});
  const Json archived = value_of(archived_run.answers[0]);
  EXPECT_EQ(archived["location"], drive_b.string());
  EXPECT_EQ(archived["connected"], true);
  ASSERT_TRUE(archived["copy_id"].is_string()) << archived.dump();
  EXPECT_EQ(archived["copy_id"], archive::archive_copy_id(archived["id"].get<std::string>(), drive_b.string()));
  const Json archived_older = value_of(archived_run.answers[1]);
  EXPECT_EQ(archived_older["location"], drive_a.string());
  ASSERT_TRUE(archived_older["timestamp"].is_string()) << archived_older.dump();
  EXPECT_TRUE(
      fs::is_directory(drive_a / "archives" / std::string(udid) / archived_older["timestamp"].get<std::string>()));
  bool listed_alike = false;
  for (const auto& row : value_of(archived_run.answers[2])) {
    if (row["copy_id"] == archived["copy_id"]) listed_alike = row == archived;
  }
  EXPECT_TRUE(listed_alike) << value_of(archived_run.answers[2]).dump() << "\n" << archived.dump();
  EXPECT_EQ(records_of(value_of(archived_run.answers[3])).size(), 2u);

  const auto held = invoke_session(
      sandbox_.root(), {{"search_messages", Json{{"udid", archived["copy_id"]}, {"query", "after the move"}}},
                        {"search_messages", Json{{"udid", archived_older["copy_id"]}, {"query", "after the move"}}}});
  EXPECT_TRUE(hits_text(value_of(held.answers[0]), moved_text)) << held.answers[0].dump();
  EXPECT_FALSE(hits_text(value_of(held.answers[1]), moved_text)) << held.answers[1].dump();
}

// A later backup stopped half way by the quit path: the next start lists the live backup as
// unfinished, with the date of the run that last finished, archiving it is refused and reading it
// goes on. The next finished run makes it whole again.
TEST_F(LiveBackup, ALaterBackupStoppedByTheQuitIsUnfinishedUntilARunFinishes) {
  earlier_backup();
  const auto earlier_date = archive::status_date_ms(live());
  ASSERT_TRUE(earlier_date);
  stand_in_.set({{"backup2 backup", {backup_step({{"hang_after", 60}, {"stop_at", 20}}), backup_step()}}});
  const auto options = quick();
  BackupControl& control = sandbox_.app().state<BackupControl>();
  const auto info_before = fs::last_write_time(live() / "Info.plist");
  auto stopped = std::async(std::launch::async, [&] { return run_backup(sandbox_.app(), udid, options); });
  ASSERT_TRUE(wait_until([&] {
    std::error_code ignored;
    return fs::last_write_time(live() / "Info.plist", ignored) != info_before;
  }));
  ASSERT_TRUE(wait_until([&] { return work_in_progress(control); }));
  mark_backup_stopped(config(), 1'700'000'000'000);
  EXPECT_TRUE(stop_for_quit(control, std::chrono::seconds(20)));
  ASSERT_FALSE(stopped.get());
  ASSERT_TRUE(fs::exists(live() / "Manifest.db"));

  // The next start: a new application in a new process.
  archive::remove_unfinished_first_backups(sandbox_.app());
  EXPECT_TRUE(fs::exists(live() / "Manifest.db"));
  auto after = invoke_session(sandbox_.root(), {{"list_known_backups", Json::object()},
                                                {"archive_backup", Json{{"udid", udid}}},
                                                {"list_chats", Json{{"udid", udid}}}});
  const auto records = records_of(value_of(after.answers[0]));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["unfinished"], true);
  EXPECT_EQ(records[0]["last_finished_ms"], *earlier_date);
  EXPECT_EQ(after.answers[1],
            (Json{{"ok", false},
                  {"error", "The last backup of this iPhone did not finish. Back up again before archiving."}}));
  EXPECT_FALSE(value_of(after.answers[2]).empty());
  EXPECT_FALSE(fs::exists(sandbox_.storage_root() / "archives" / std::string(udid)));

  // A run that finishes makes the folder whole: archived at once, and listed as whole.
  auto finished =
      invoke_session(sandbox_.root(), {{"run_backup", Json{{"udid", udid}}}, {"list_known_backups", Json::object()}});
  EXPECT_TRUE(value_of(finished.answers[0])["archive"].is_object()) << finished.answers[0].dump();
  EXPECT_EQ(records_of(value_of(finished.answers[1]))[0]["unfinished"], false);
}

// A run the tool failed before it wrote anything leaves the folder as whole as it was.
TEST_F(LiveBackup, ARunRefusedBeforeTheToolWroteLeavesTheBackupWhole) {
  earlier_backup();
  stand_in_.set({{"backup2 backup", {Json{{"error", "Device is password protected. Please unlock and retry"}}}}});
  auto run =
      invoke_session(sandbox_.root(), {{"run_backup", Json{{"udid", udid}}}, {"list_known_backups", Json::object()}});
  EXPECT_EQ(run.answers[0]["error"]["kind"], "DeviceLocked") << run.answers[0].dump();
  EXPECT_EQ(records_of(value_of(run.answers[1]))[0]["unfinished"], false);
}

// The application killed during a first backup: the tool goes with it, and the next start removes
// the folder it left (Info.plist, Status.plist, file folders and no Manifest.db). A later backup's
// folder killed alike stays, unfinished.
TEST_F(LiveBackup, AFirstBackupKilledWithTheApplicationIsRemovedAtTheNextStart) {
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first backup" : "later backup");
    fs::remove_all(live());
    if (!first) earlier_backup();
    const auto info_before = first ? fs::file_time_type{} : fs::last_write_time(live() / "Info.plist");
    stand_in_.set({{"backup2 backup", {backup_step({{"progress", {10, 20}}, {"hang_after", 60}, {"stop_at", 20}})}}});
    auto app = platform::ChildProcess::spawn({VLM_INVOKE, "run_backup", Json{{"udid", udid}}.dump()});
    ASSERT_TRUE(app) << app.error().message;
    ASSERT_TRUE(wait_until([&] {
      std::error_code ignored;
      return fs::exists(live() / "Info.plist", ignored) &&
             fs::last_write_time(live() / "Info.plist", ignored) != info_before;
    }));
    ASSERT_TRUE(wait_until([&] { return !stand_in_.calls().empty(); }));
    const int tool = stand_in_.calls().back().pid;
    ::kill(app->pid(), SIGKILL);
    ASSERT_TRUE(app->wait_for(std::chrono::seconds(10)));
    ASSERT_TRUE(wait_until([&] { return !testing::process_alive(tool); }));
    ASSERT_TRUE(fs::is_directory(live()));

    archive::remove_unfinished_first_backups(sandbox_.app());
    const auto listed = invoke_session(sandbox_.root(), {{"list_known_backups", Json::object()}});
    if (first) {
      EXPECT_FALSE(fs::exists(live()));
      EXPECT_TRUE(archive::unfinished_runs(config()).empty());
      EXPECT_TRUE(records_of(value_of(listed.answers[0])).empty());
    } else {
      EXPECT_TRUE(fs::exists(live() / "Manifest.db"));
      const auto records = records_of(value_of(listed.answers[0]));
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0]["unfinished"], true);
    }
  }
}

}  // namespace
}  // namespace vlm::device
