// unlock_backup, backup_needs_password and inspect_backup end to end: the real dispatcher in the
// vlm-invoke program, with the sandbox's storage settings and temporary folder in its environment.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "backup/work_dir.hpp"
#include "backup_test_support.hpp"
#include "util/json.hpp"

extern char** environ;

namespace vlm::backup {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

const std::string udid(testing::sample_udid);
const std::string timestamp = "2024-05-01_120000";
const std::string password(testing::sample_password);

struct Run {
  int exit_code = -1;
  std::vector<Json> answers;  // one envelope per line
};

// Runs vlm-invoke with `arguments`, its standard input read from `input`; the environment is ours.
Run invoke(const Sandbox& sandbox, const std::vector<std::string>& arguments, const std::string& input = "") {
  const fs::path input_file = sandbox.root() / "invoke-input";
  const fs::path output_file = sandbox.root() / "invoke-output";
  testing::write_all(input_file, input);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_text = {VLM_INVOKE};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, VLM_INVOKE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start vlm-invoke");
  int status = 0;
  ::waitpid(pid, &status, 0);

  Run run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream output(output_file);
  std::string line;
  while (std::getline(output, line)) {
    auto parsed = util::parse_json(line);
    if (!parsed) throw std::runtime_error("not JSON: " + line);
    run.answers.push_back(std::move(*parsed));
  }
  return run;
}

std::string request(const std::string& command, const Json& args) {
  Json line = Json::object();
  line["cmd"] = command;
  line["args"] = args;
  return util::to_compact_json(line) + "\n";
}

Json ok(const Json& value) { return Json({{"ok", true}, {"value", value}}); }
Json error(const std::string& text) { return Json({{"ok", false}, {"error", text}}); }

class BackupCommands : public ::testing::Test {
 protected:
  fixtures::WrittenBackup write(fixtures::BackupBuilder builder, const fs::path& dir) {
    auto written = builder.write(dir);
    if (!written) throw std::runtime_error(written.error());
    return std::move(*written);
  }
  Sandbox sandbox_;
};

TEST_F(BackupCommands, UnlockingCarriesOverWithinOneSession) {
  auto builder = testing::sample_backup(udid);
  builder.encrypted(password);
  const auto live = write(builder, sandbox_.live_dir(udid));
  write(builder, sandbox_.archive_dir(udid, timestamp));
  const std::string archive = udid + "@" + timestamp;

  const std::string input =
      request("backup_needs_password", {{"udid", udid}}) + request("inspect_backup", {{"udid", udid}}) +
      request("unlock_backup", {{"udid", archive}, {"password", "wrong"}}) +
      request("backup_needs_password", {{"udid", archive}}) +
      request("unlock_backup", {{"udid", archive}, {"password", password}}) +
      request("backup_needs_password", {{"udid", archive}}) + request("backup_needs_password", {{"udid", udid}}) +
      request("inspect_backup", {{"udid", udid}});
  const auto run = invoke(sandbox_, {}, input);
  EXPECT_EQ(run.exit_code, 0);
  const auto& sms = *live.find("HomeDomain", "Library/SMS/sms.db");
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
  ASSERT_EQ(run.answers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(run.answers[i].dump(), expected[i].dump()) << i;
  EXPECT_EQ(testing::read_all(decrypted_sms), sms.contents);
}

TEST_F(BackupCommands, KeysDoNotOutliveTheProcess) {
  auto builder = testing::sample_backup(udid);
  builder.encrypted(password);
  write(builder, sandbox_.live_dir(udid));
  ASSERT_EQ(invoke(sandbox_, {"unlock_backup", R"({"udid":")" + udid + R"(","password":")" + password + "\"}"})
                .answers.at(0)
                .dump(),
            ok(nullptr).dump());
  const auto next = invoke(sandbox_, {"backup_needs_password", R"({"udid":")" + udid + "\"}"});
  EXPECT_EQ(next.answers.at(0).dump(), ok(true).dump());
}

TEST_F(BackupCommands, InspectsPlainAndLegacyBackups) {
  const auto plain = write(testing::sample_backup(udid), sandbox_.live_dir(udid));
  auto legacy_builder = testing::sample_backup(udid);
  legacy_builder.format(fixtures::BackupFormat::legacy).plist_format(fixtures::PlistFormat::binary);
  write(legacy_builder, sandbox_.archive_dir(udid, timestamp));

  const auto live = invoke(sandbox_, {"inspect_backup", R"({"udid":")" + udid + "\"}"});
  EXPECT_EQ(live.exit_code, 0);
  const auto& sms = *plain.find("HomeDomain", "Library/SMS/sms.db");
  EXPECT_EQ(live.answers.at(0).dump(), ok(Json({{"udid", udid},
                                                {"backup_path", sandbox_.live_dir(udid).string()},
                                                {"sms_db_path", sms.stored_path.string()},
                                                {"sms_db_bytes", sms.contents.size()}}))
                                           .dump());

  const auto archive = invoke(sandbox_, {"inspect_backup", R"({"udid":")" + udid + "@" + timestamp + "\"}"});
  ASSERT_EQ(archive.answers.at(0)["ok"], true) << archive.answers.at(0).dump();
  EXPECT_EQ(archive.answers.at(0)["value"]["udid"], udid + "@" + timestamp);
  EXPECT_EQ(archive.answers.at(0)["value"]["sms_db_path"],
            (sandbox_.archive_dir(udid, timestamp) / fixtures::file_id("HomeDomain", "Library/SMS/sms.db")).string());
}

TEST_F(BackupCommands, ReportsResolverAndArgumentErrors) {
  const std::string input =
      request("unlock_backup", {{"udid", "NOPE"}, {"password", "x"}}) +
      request("backup_needs_password", {{"udid", "no/such"}}) + request("inspect_backup", {{"udid", "NOPE"}}) +
      request("unlock_backup", {{"udid", "NOPE"}}) + request("backup_needs_password", {{"udid", 42}});
  const auto run = invoke(sandbox_, {}, input);
  ASSERT_EQ(run.answers.size(), 5u);
  EXPECT_EQ(run.answers[0].dump(), error("That backup could not be found.").dump());
  EXPECT_EQ(run.answers[1].dump(), error("Invalid device id: no/such").dump());
  EXPECT_EQ(run.answers[2].dump(), error("That backup could not be found.").dump());
  for (std::size_t i = 3; i < 5; ++i) {
    ASSERT_EQ(run.answers[i]["ok"], false);
    const std::string text = run.answers[i]["error"].get<std::string>();
    EXPECT_NE(text.find(i == 3 ? "password" : "udid"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vlm::backup
