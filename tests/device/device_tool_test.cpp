// Whole commands through vlm-invoke against the stand-in acting as the tool does with one phone:
// the Trust dialog, a paired, denied, locked or unplugged phone, an unknown UDID, a cancel on the
// phone, Trust asked during a backup and a full disk. Each row checks the answers, that no text
// shown carries a record's date, host, logger or pid, how many children ran and waited for the
// Trust answer, and that none is left once vlm-invoke has ended.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "archive_ops_support.hpp"
#include "device/backup_failure.hpp"
#include "device/backup_progress.hpp"
#include "platform/process.hpp"
#include "stand_in.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"

namespace vlm::device {
namespace {

namespace fs = std::filesystem;
using archive::testing::ArchiveSandbox;
using archive::testing::Encryption;
using archive::testing::udid;
using testing::StandIn;

// A request line, or what the writer does before the next one: a pause, or a shell command.
struct Step {
  Json request;
  int pause_ms = 0;
  std::string shell;
};
Step call(std::string_view command, Json arguments) { return {Json{{"cmd", command}, {"args", std::move(arguments)}}}; }
Step pause(int ms) { return {nullptr, ms}; }
Step shell(std::string command) { return {nullptr, 0, std::move(command)}; }

struct Session {
  std::vector<Json> answers;
  std::vector<Json> notes;
  std::vector<double> progress;
  std::string output;  // everything vlm-invoke printed
};

// One vlm-invoke run fed by a writer that sends each request once the one before it has been
// answered, and pauses or runs a shell command between them as the steps say.
Session invoke(const fs::path& scratch, const std::vector<Step>& steps) {
  const std::string answered = (scratch / "session.out").string();
  std::string script = ": > '" + answered + "'\n{\n";
  int requests = 0;
  for (const auto& step : steps) {
    if (!step.shell.empty()) {
      script += step.shell + "\n";
      continue;
    }
    if (step.request.is_null()) {
      script += "sleep " + std::to_string(step.pause_ms / 1000.0) + "\n";
      continue;
    }
    std::string line = util::to_compact_json(step.request);
    std::string quoted;
    for (const char c : line) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    script += "printf '%s\\n' '" + quoted + "'\n";
    ++requests;
    script += "i=0; while [ \"$(grep -c '^{\"ok\"' '" + answered + "')\" -lt " + std::to_string(requests) +
              " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n";
  }
  script += "} | \"$1\" > '" + answered + "'\nstatus=$?\ncat '" + answered + "'\nexit $status\n";
  const auto file = scratch / "session.sh";
  vlm::testing::write_file(file, script);
  platform::ProcessOptions options;
  options.timeout = std::chrono::seconds(120);
  auto run = platform::run_process({"/bin/sh", file.string(), VLM_INVOKE}, options);
  Session session;
  EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->standard_error : std::string("not started"));
  if (run && !run->standard_error.empty()) ADD_FAILURE() << run->standard_error;
  if (!run) return session;
  session.output = run->standard_output;
  std::size_t start = 0;
  const std::string& out = run->standard_output;
  while (start < out.size()) {
    const auto end = std::min(out.find('\n', start), out.size());
    auto parsed = util::parse_json(std::string_view(out).substr(start, end - start));
    start = end + 1;
    if (!parsed) continue;
    if (!parsed->contains("event")) {
      session.answers.push_back(std::move(*parsed));
    } else if ((*parsed)["event"] == "backup-note") {
      session.notes.push_back((*parsed)["payload"]);
    } else if ((*parsed)["event"] == "backup-progress") {
      session.progress.push_back((*parsed)["payload"]["percent"].get<double>());
    }
  }
  return session;
}

Json ok(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }
Json failed(std::string_view text) { return Json{{"ok", false}, {"error", text}}; }
Json backup_failed(std::string_view kind, std::string_view message) {
  return Json{{"ok", false}, {"error", {{"kind", kind}, {"message", message}, {"retryable", true}}}};
}
// list_devices' answer for the one phone of these rows.
Json listed(bool paired) {
  return ok(Json::array({{{"udid", udid},
                          {"connection", "usb"},
                          {"name", "Phone"},
                          {"product_type", "iPhone14,2"},
                          {"product_version", "17.5"},
                          {"paired", paired}}}));
}

struct Row {
  std::string name;
  Json device;
  std::vector<Step> steps;
  std::vector<Json> answers;
  std::size_t children = 0;  // tool children started
  std::size_t waited = 0;    // of them, those that waited for the Trust answer
  std::vector<Json> notes;
  bool record_kept = false;  // the phone's pair record is the one it had
  bool folder_removed = false;
};

class DeviceTool : public ::testing::Test {
 protected:
  DeviceTool() {
    auto written = archive::testing::live_backup_builder(Encryption::plain).write(source_);
    if (!written) throw std::runtime_error(written.error());
  }

  Json phone(Json extra = Json::object()) const {
    Json device{{"udid", udid}, {"name", "Phone"}, {"product_type", "iPhone14,2"}, {"product_version", "17.5"}};
    if (extra.is_object()) device.update(extra);
    return device;
  }
  Json backup(Json extra) const {
    Json run_options{{"source", source_.string()}, {"progress", {10, 45, 80, 100}}};
    if (extra.is_object()) run_options.update(extra);
    return run_options;
  }
  fs::path live() const { return sandbox_.live_dir(udid); }

  ArchiveSandbox sandbox_;
  StandIn stand_in_;
  fs::path source_ = sandbox_.root() / "generated";
  // The backup's Trust wait, shortened for the test build.
  vlm::testing::ScopedEnv trust_wait_{"VELMARINTH_TEST_TRUST_WAIT_MS", "1500"};
};

TEST_F(DeviceTool, WholeCommandsAgainstThePhone) {
  const Json u{{"udid", udid}};
  // The user answers the dialog; the writer goes on once the waiting child has ended.
  const auto answer_dialog = [&](std::string_view answer) {
    const std::string log = (stand_in_.folder() / "calls.jsonl").string();
    return shell(": > '" + (stand_in_.device_folder() / ("tap-" + std::string(answer))).string() +
                 "'; i=0; while ! grep -q '\"phase\": \"end\"' '" + log +
                 "' && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done");
  };
  const std::string first_host = "00000000-0000-4000-8000-000000000001";
  char host_name[256] = {};
  ::gethostname(host_name, sizeof host_name - 1);

  const std::vector<Row> rows = {
      {"dialog open, asked twice, then trusted",
       phone({{"trust", "untrusted"}}),
       {call("pairing_state", u), pause(300), call("pairing_state", u), call("get_wifi_backups", u),
        call("run_backup", u), answer_dialog("trust"), pause(1000), call("pairing_state", u),
        call("list_devices", Json::object())},
       {ok("prompt"), ok("prompt"), failed(not_trusted_text), backup_failed("NotTrusted", not_trusted_text),
        ok("paired"), listed(true)},
       2,
       1},
      {"dialog still open when vlm-invoke ends",
       phone({{"trust", "untrusted"}}),
       {call("pairing_state", u), call("set_wifi_backups", {{"udid", udid}, {"enable", true}})},
       {ok("prompt"), failed(not_trusted_text)},
       1,
       1},
      {"paired",
       phone(),
       {call("pairing_state", u), call("get_backup_encryption", u), call("list_devices", Json::object())},
       {ok("paired"), ok(false), listed(true)},
       3,
       0,
       {},
       true},
      // Before any pairing check, the queries' own automatic pairing opens the dialog: each is
      // ended when the tool logs the wait, once, instead of waiting out its limit and retrying.
      {"dialog opened by the encryption check",
       phone({{"trust", "untrusted"}}),
       {call("get_backup_encryption", u)},
       {failed(not_trusted_text)},
       1,
       1},
      {"dialog opened by the disk-use queries",
       phone({{"trust", "untrusted"}}),
       {call("estimate_backup_space", u), call("get_wifi_backups", u)},
       {ok(nullptr), failed(not_trusted_text)},
       2,
       2},
      {"untrusted phone listed",
       phone({{"trust", "untrusted"}}),
       {call("list_devices", Json::object())},
       {listed(false)},
       1,
       0},
      {"denied",
       phone({{"trust", "untrusted"}}),
       {call("pairing_state", u), answer_dialog("deny"), pause(1000), call("pairing_state", u),
        call("get_backup_encryption", u),
        call("set_backup_encryption", {{"udid", udid}, {"enable", true}, {"password", "pw"}})},
       {ok("prompt"), ok("denied"), failed(not_trusted_text), failed(not_trusted_text)},
       1,
       1},
      {"locked, not paired",
       phone({{"trust", "untrusted"}, {"locked", true}}),
       {call("pairing_state", u), call("get_wifi_backups", u)},
       {ok("locked"), failed(device_locked_text)},
       1,
       0},
      {"locked, paired: the encryption switch",
       phone({{"locked", true}, {"will_encrypt", true}, {"backup_password", "pw"}}),
       {call("set_backup_encryption", {{"udid", udid}, {"enable", false}, {"password", "pw"}})},
       {failed(device_locked_text)},
       1,
       0,
       {},
       true},
      {"unplugged",
       phone({{"connected", false}}),
       {call("pairing_state", u), call("get_wifi_backups", u), call("run_backup", u)},
       {ok("unknown"), failed(connection_text), backup_failed("Connection", connection_text)},
       3,
       0,
       {},
       false,
       true},
      {"unknown udid",
       phone(),
       {call("get_wifi_backups", {{"udid", "0000-OTHER"}}), call("pairing_state", {{"udid", "0000-OTHER"}})},
       {failed(connection_text), ok("unknown")},
       2,
       0},
      {"a cancel on the phone, glued to the bar",
       phone({{"backup", backup({{"cancel_at", 45}, {"cancel_reply", {{"ErrorCode", 1}}}})}}),
       {call("run_backup", u)},
       {backup_failed("Cancelled", cancelled_on_device_text)},
       1,
       0,
       {},
       true,
       true},
      {"Trust asked during a backup",
       phone({{"trust", "untrusted"}, {"backup", backup({})}}),
       {call("run_backup", u)},
       {backup_failed("NotTrusted", not_trusted_text)},
       1,
       1,
       {Json{{"message", trust_prompt_text}}},
       false,
       true},
      {"disk full",
       phone({{"backup", backup({{"disk_full_at", 45}})}}),
       {call("run_backup", u)},
       {backup_failed("DiskFull", disk_full_text)},
       1,
       0,
       {},
       true,
       true},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ignored;
    fs::remove_all(live(), ignored);
    stand_in_.set_device(row.device);
    const Session session = invoke(sandbox_.root(), row.steps);

    ASSERT_EQ(session.answers.size(), row.answers.size()) << session.output;
    for (std::size_t i = 0; i < row.answers.size(); ++i) {
      Json answer = session.answers[i];
      // The free space at the time of the failure follows the sentence.
      if (answer.contains("error") && answer["error"].is_object() && answer["error"]["kind"] == "DiskFull") {
        const std::string message = answer["error"]["message"];
        EXPECT_TRUE(message.ends_with(" GB was free when it failed.)")) << message;
        answer["error"]["message"] = message.substr(0, disk_full_text.size());
      }
      EXPECT_EQ(answer, row.answers[i]) << i;
    }
    // Nothing the user sees names this computer, the tool's logger or a pid.
    for (const Json& answer : session.answers) {
      const std::string text = answer.dump();
      EXPECT_EQ(text.find(host_name), std::string::npos) << text;
      EXPECT_EQ(text.find("pymobiledevice3."), std::string::npos) << text;
      EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
    }
    EXPECT_EQ(session.notes, row.notes);
    if (row.name.starts_with("a cancel") || row.name == "disk full") {
      // tqdm's first bar, two redraws, and the last drawn once more as the bar closes.
      EXPECT_EQ(session.progress, (std::vector<double>{0, 10, 45, 45}));
    }

    const auto calls = stand_in_.calls();
    EXPECT_EQ(calls.size(), row.children);
    EXPECT_EQ(stand_in_.waiting_pids().size(), row.waited);
    if (row.record_kept) {
      std::ifstream record(stand_in_.device_folder() / "records" / (std::string(udid) + ".plist"));
      const std::string text((std::istreambuf_iterator<char>(record)), std::istreambuf_iterator<char>());
      EXPECT_NE(text.find(first_host), std::string::npos) << "the pair record was rewritten";
    }
    if (row.folder_removed) {
      EXPECT_FALSE(fs::exists(live()));
    }

    // No child of the stand-in outlives vlm-invoke by more than a few seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    bool alive = true;
    while (alive && std::chrono::steady_clock::now() < deadline) {
      alive = false;
      for (const auto& tool : calls) alive = alive || testing::process_alive(tool.pid);
      if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(alive);
  }
}

}  // namespace
}  // namespace vlm::device
