// unlock_backup, backup_needs_password and inspect_backup end to end: the real dispatcher in the
// vlm-invoke program, with the sandbox's storage settings and temporary folder in its environment.

#include <gtest/gtest.h>

#include "backup/work_dir.hpp"
#include "backup_test_support.hpp"
#include "support/invoke_session.hpp"
#include "util/json.hpp"

namespace vlm::backup {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

// The constants are std::string so that they can be joined with + into ids and paths and used as
// JSON values.
const std::string udid(testing::sample_udid);
const std::string timestamp = "2024-05-01_120000";
const std::string password(testing::sample_password);

// What one run of the program left behind. exit_code is -1 when the process ended without an exit
// code, because finished() falls back to that value.
struct Run {
  int exit_code = -1;
  std::vector<Json> answers;  // one envelope per line
};

// vlm-invoke with the sandbox's settings and temporary folder (set in our environment): the command
// named on its command line, or request lines on its standard input.
Run finished(const std::expected<vlm::testing::InvokeRun, platform::ProcessFailure>& run) {
  // The three checks throw rather than return, so a run that failed to start, printed something
  // other than JSON or sent an event fails the test at once with its reason, and the answers are
  // not compared.
  if (!run) throw std::runtime_error("cannot run vlm-invoke: " + run.error().message);
  if (!run->unreadable.empty()) throw std::runtime_error("not JSON: " + run->unreadable.front());
  if (!run->events.empty()) throw std::runtime_error("unexpected event: " + run->events.front().dump());
  return {run->exit.exit_code.value_or(-1), run->answers};
}

// One call is one process, so whatever the program holds in memory is gone by the next call.
// Requests that must share an unlocked backup go through invoke_lines instead.
Run invoke(const std::string& command, const Json& arguments) {
  return finished(vlm::testing::invoke_command(VLM_INVOKE, command, arguments));
}

Run invoke_lines(const Sandbox& sandbox, const std::string& input) {
  return finished(vlm::testing::invoke_lines(VLM_INVOKE, sandbox.root(), input));
}

// The newline ends the request, so several results can be joined with + into the input of one
// session.
std::string request(const std::string& command, const Json& args) {
  Json line = Json::object();
  line["cmd"] = command;
  line["args"] = args;
  return util::to_compact_json(line) + "\n";
}

Json ok(const Json& value) { return Json({{"ok", true}, {"value", value}}); }
// A command without a result answers with ok(nullptr), whose value is null; a failure carries its
// text under "error" and has no "value".
Json error(const std::string& text) { return Json({{"ok", false}, {"error", text}}); }

class BackupCommands : public ::testing::Test {
 protected:
  // The builder is taken by value, so the caller's own stays as it was and can be written again to
  // a second folder. A generator error is thrown and fails the test.
  fixtures::WrittenBackup write(fixtures::BackupBuilder builder, const fs::path& dir) {
    auto written = builder.write(dir);
    if (!written) throw std::runtime_error(written.error());
    return std::move(*written);
  }
  Sandbox sandbox_;
};

// Eight requests go to one process, and the answers must come back in the same order. The live
// backup starts locked, a wrong password changes nothing, and the right one given for the archive
// opens both.
TEST_F(BackupCommands, UnlockingCarriesOverWithinOneSession) {
  auto builder = testing::sample_backup(udid);
  builder.encrypted(password);
  const auto live = write(builder, sandbox_.live_dir(udid));
  write(builder, sandbox_.archive_dir(udid, timestamp));
  // A bare udid names the live backup; udid, "@" and timestamp name the archive taken at that
  // time.
  const std::string archive = udid + "@" + timestamp;

  const std::string input =
      request("backup_needs_password", {{"udid", udid}}) + request("inspect_backup", {{"udid", udid}}) +
      request("unlock_backup", {{"udid", archive}, {"password", "wrong"}}) +
      request("backup_needs_password", {{"udid", archive}}) +
      request("unlock_backup", {{"udid", archive}, {"password", password}}) +
      request("backup_needs_password", {{"udid", archive}}) + request("backup_needs_password", {{"udid", udid}}) +
      request("inspect_backup", {{"udid", udid}});
  const auto run = invoke_lines(sandbox_, input);
  // Two of the eight answers are errors, yet the exit code is 0: a refused request does not make
  // the session fail.
  EXPECT_EQ(run.exit_code, 0);
  const auto& sms = *live.find("HomeDomain", "Library/SMS/sms.db");
  // The test works out the work folder itself and must arrive at the same path as the program,
  // which holds because both see the same temporary folder.
  const fs::path decrypted_sms = *decryption_work_dir(sandbox_.live_dir(udid)) / sms.file_id;
  const std::vector<Json> expected = {
      ok(true),
      error("__VLM_ENCRYPTED_LOCKED__"),
      error("Wrong backup password."),
      ok(true),
      ok(nullptr),
      ok(false),
      ok(false),  // the archive's password opens the live backup too
      ok(Json({{"udid", udid},
               {"backup_path", sandbox_.live_dir(udid).string()},
               {"sms_db_path", decrypted_sms.string()},
               {"sms_db_bytes", sms.contents.size()}})),
  };
  // Asserted before the loop, which indexes answers by the positions of expected.
  ASSERT_EQ(run.answers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.answers[i].dump(), expected[i].dump()) << i;
  // Read after the process has ended: the decrypted copy stays on disk, unlike the keys.
  EXPECT_EQ(testing::read_all(decrypted_sms), sms.contents);
}

TEST_F(BackupCommands, KeysDoNotOutliveTheProcess) {
  auto builder = testing::sample_backup(udid);
  builder.encrypted(password);
  write(builder, sandbox_.live_dir(udid));
  ASSERT_EQ(invoke("unlock_backup", {{"udid", udid}, {"password", password}}).answers.at(0).dump(), ok(nullptr).dump());
  // A second process finds the same backup locked again, although the first had just unlocked it.
  const auto next = invoke("backup_needs_password", {{"udid", udid}});
  EXPECT_EQ(next.answers.at(0).dump(), ok(true).dump());
}

TEST_F(BackupCommands, InspectsPlainAndLegacyBackups) {
  const auto plain = write(testing::sample_backup(udid), sandbox_.live_dir(udid));
  auto legacy_builder = testing::sample_backup(udid);
  legacy_builder.format(fixtures::BackupFormat::legacy).plist_format(fixtures::PlistFormat::binary);
  write(legacy_builder, sandbox_.archive_dir(udid, timestamp));

  const auto live = invoke("inspect_backup", {{"udid", udid}});
  EXPECT_EQ(live.exit_code, 0);
  // Without encryption there is nothing to decrypt, so the reported path is the stored file itself
  // and not a copy in a work folder.
  const auto& sms = *plain.find("HomeDomain", "Library/SMS/sms.db");
  EXPECT_EQ(live.answers.at(0).dump(), ok(Json({{"udid", udid},
                                                {"backup_path", sandbox_.live_dir(udid).string()},
                                                {"sms_db_path", sms.stored_path.string()},
                                                {"sms_db_bytes", sms.contents.size()}}))
                                           .dump());

  const auto archive = invoke("inspect_backup", {{"udid", udid + "@" + timestamp}});
  ASSERT_EQ(archive.answers.at(0)["ok"], true) << archive.answers.at(0).dump();
  EXPECT_EQ(archive.answers.at(0)["value"]["udid"], udid + "@" + timestamp);
  // The legacy layout is flat: the file id follows the archive folder directly, without the
  // two-digit folder in between.
  EXPECT_EQ(archive.answers.at(0)["value"]["sms_db_path"],
            (sandbox_.archive_dir(udid, timestamp) / fixtures::file_id("HomeDomain", "Library/SMS/sms.db")).string());
}

TEST_F(BackupCommands, ReportsResolverAndArgumentErrors) {
  const std::string input =
      request("unlock_backup", {{"udid", "NOPE"}, {"password", "x"}}) +
      request("backup_needs_password", {{"udid", "no/such"}}) + request("inspect_backup", {{"udid", "NOPE"}}) +
      request("unlock_backup", {{"udid", "NOPE"}}) + request("backup_needs_password", {{"udid", 42}});
  // All five requests fail, and each still gets its own answer, so one bad request does not stop
  // those after it.
  const auto run = invoke_lines(sandbox_, input);
  ASSERT_EQ(run.answers.size(), 5u);
  EXPECT_EQ(run.answers[0].dump(), error("That backup could not be found.").dump());
  EXPECT_EQ(run.answers[1].dump(), error("Invalid device id: no/such").dump());
  EXPECT_EQ(run.answers[2].dump(), error("That backup could not be found.").dump());
  // Answer 3 lacks the password and answer 4 has a number as udid. The text has to name the
  // argument concerned; its exact wording is left open.
  for (std::size_t i = 3; i < 5; ++i) {
    ASSERT_EQ(run.answers[i]["ok"], false);
    const std::string text = run.answers[i]["error"].get<std::string>();
    EXPECT_NE(text.find(i == 3 ? "password" : "udid"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vlm::backup
