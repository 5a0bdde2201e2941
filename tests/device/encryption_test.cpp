// The encryption switch: the password's road to the tool and back, and the remembered password
// and cached keys kept in step with the device, on a generated encrypted backup.

#include <gtest/gtest.h>

#include "backup/backup_keys.hpp"
#include "backup/open_backup.hpp"
#include "backup_test_support.hpp"
#include "device/backup_failure.hpp"
#include "device/encryption.hpp"
#include "stand_in.hpp"
#include "support/headless_host.hpp"

namespace vlm::device {
namespace {

const std::string udid(backup::testing::sample_udid);
const std::string password(backup::testing::sample_password);

class EncryptionSwitch : public ::testing::Test {
 protected:
  EncryptionSwitch() {
    auto builder = backup::testing::sample_backup(udid);
    builder.encrypted(password);
    // Throws because the fatal assertions of GoogleTest cannot be used in a constructor.
    if (auto written = builder.write(sandbox_.live_dir(udid)); !written) throw std::runtime_error(written.error());
  }

  const host::AppHandle& app() const { return app_.handle; }
  backup::BackupKeys& keys() const { return app_.handle.state<backup::BackupKeys>(); }
  // Not a passive question: a success may derive the keys and leave them in the cache, which the
  // later check of cached_keys relies on.
  bool unlockable() const { return backup::backup_keys_for(app(), sandbox_.live_dir(udid), udid).has_value(); }
  // Sets a single step that also serves repeated calls, so one answer covers switching on and then
  // off. An empty object means the tool succeeds.
  void answer(const Json& step) { stand_in_.set({{"backup2 encryption", Json::array({step})}}); }

  backup::testing::Sandbox sandbox_;
  vlm::testing::HeadlessApp app_ = vlm::testing::HeadlessApp::create();
  testing::StandIn stand_in_;
};

TEST_F(EncryptionSwitch, OnRemembersThePasswordAndOffForgetsEverything) {
  EXPECT_FALSE(unlockable());
  answer(Json::object());
  ASSERT_TRUE(set_backup_encryption(app(), udid, true, password));
  EXPECT_EQ(keys().password(udid), password);
  EXPECT_TRUE(unlockable());  // the keys are derived from the remembered password, and cached

  ASSERT_TRUE(set_backup_encryption(app(), udid, false, password));
  EXPECT_EQ(keys().password(udid), std::nullopt);
  // The unlock above filled this cache. A leftover entry would keep the backup readable after the
  // password was forgotten, so both must go.
  EXPECT_EQ(keys().cached_keys(sandbox_.live_dir(udid)), std::nullopt);
  EXPECT_FALSE(unlockable());

  const auto calls = stand_in_.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The "--" ends the options, so "on" and the password after it are read as plain arguments.
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"backup2", "encryption", "--udid", udid, "--", "on", password}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"backup2", "encryption", "--udid", udid, "--", "off", password}));
}

// The tool's parser reads a word that starts with "-" as an option: "--help" alone would print the
// help and exit 0 with encryption untouched. Each password must reach the tool as the password.
TEST_F(EncryptionSwitch, APasswordThatLooksLikeAnOptionReachesTheToolAsThePassword) {
  // The list includes "--" itself, which must survive as a password although the same word has
  // just served as the separator.
  for (const std::string secret : {"-x", "--help", "-h", "--udid", "--", "-"}) {
    answer(Json::object());
    ASSERT_TRUE(set_backup_encryption(app(), udid, true, secret)) << secret;
    EXPECT_EQ(keys().password(udid), secret);
    ASSERT_TRUE(set_backup_encryption(app(), udid, false, secret)) << secret;
    const auto calls = stand_in_.calls();
    ASSERT_EQ(calls.size(), 2u) << secret;
    // Positionals are what is left after option parsing, so this checks how the password was
    // understood and not merely that it was sent.
    EXPECT_EQ(calls[0].positionals, (std::vector<std::string>{"backup2", "encryption", "on", secret}));
    EXPECT_EQ(calls[1].positionals, (std::vector<std::string>{"backup2", "encryption", "off", secret}));
    // The log of calls carries over from round to round; without removing it the second password
    // would find four calls instead of two.
    std::filesystem::remove(stand_in_.folder() / "calls.jsonl");
  }
}

TEST_F(EncryptionSwitch, AnEmptyPasswordStartsNothing) {
  for (bool enable : {true, false}) {
    EXPECT_EQ(set_backup_encryption(app(), udid, enable, ""),
              std::unexpected(std::string("A backup password is required.")));
  }
  EXPECT_TRUE(stand_in_.calls().empty());
}

TEST_F(EncryptionSwitch, FailuresChangeNothing) {
  // The right password is remembered first, so there is something to lose when the switch fails.
  keys().remember_password(udid, password);
  ASSERT_TRUE(unlockable());
  // When turning off, lower-case "password" or "PasswordRequired" in the error gives the
  // incorrect-password text. The locked-phone message contains "password" too, so it has to be
  // recognised before that rule applies. Other errors come back as the tool wrote them, without
  // the final line break.
  const std::tuple<const char*, bool, Json, std::string> cases[] = {
      {"wrong password turning off",
       false,
       {{"exception", "pymobiledevice3.exceptions.PasswordRequiredError: PasswordRequired"}},
       "That backup password is incorrect."},
      {"a logged password problem turning off",
       false,
       {{"error", "Invalid password"}},
       "That backup password is incorrect."},
      // The rule is for turning off only, and case-sensitive.
      {"the same text turning on", true, {{"stderr", "PasswordRequired\n"}, {"exit", 1}}, "PasswordRequired"},
      {"capitalised only", false, {{"stderr", "Password mismatch\n"}, {"exit", 1}}, "Password mismatch"},
      {"already on", true, {{"error", "Encryption already on!"}}, "Encryption already on!"},
      {"already off", false, {{"error", "Encryption already off!"}}, "Encryption already off!"},
      // A locked phone is a locked phone, whichever way the switch goes.
      {"locked turning off",
       false,
       {{"error", "Device is password protected. Please unlock and retry"}},
       std::string(device_locked_text)},
      {"locked turning on",
       true,
       {{"error", "Device is password protected. Please unlock and retry"}},
       std::string(device_locked_text)},
      // Only the exception line counts, not the source lines above it.
      {"a traceback's source line names the password",
       false,
       {{"stderr", "    await backup_client.change_password(str(backup_directory), old=password)\n"},
        {"exception", "ConnectionAbortedError: gone"}},
       "ConnectionAbortedError: gone"},
  };
  for (const auto& [name, enable, step, expected] : cases) {
    answer(step);
    // The attempt uses a different password from the remembered one, so storing it by mistake
    // would show in the next check.
    EXPECT_EQ(set_backup_encryption(app(), udid, enable, "other secret"), std::unexpected(expected)) << name;
    EXPECT_EQ(keys().password(udid), password) << name;
    EXPECT_TRUE(unlockable()) << name;
  }
}

TEST_F(EncryptionSwitch, ThePasswordNeverComesBackInATextOfTheTool) {
  // The first text holds the password twice, and both places must be masked, not just the first.
  const std::pair<Json, std::string> cases[] = {
      {{{"stderr", "Error: Got unexpected extra argument (hunter2 and hunter2)\n"}, {"exit", 2}},
       "Error: Got unexpected extra argument (*** and ***)"},
      {{{"error", "Could not set hunter2"}}, "Could not set ***"},
  };
  for (const auto& [step, expected] : cases) {
    answer(step);
    EXPECT_EQ(set_backup_encryption(app(), udid, true, "hunter2"), std::unexpected(expected));
  }
  // No password was remembered at the start, and a failed switch must not add the one that was
  // tried.
  EXPECT_EQ(keys().password(udid), std::nullopt);
  // Matches are replaced from left to right without overlap: "aa" is found at 0 and at 2, giving
  // two masks of three stars.
  EXPECT_EQ(redact("aaaa", "aa"), "******");
}

}  // namespace
}  // namespace vlm::device
