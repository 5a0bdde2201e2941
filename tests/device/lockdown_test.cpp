// The lockdown commands against the stand-in tool: yes/no answers, pairing states (with the
// records the tool logs before exiting 0), failure sentences and the encryption query's retries.

#include <gtest/gtest.h>

#include "device/backup_failure.hpp"
#include "device/lockdown.hpp"
#include "stand_in.hpp"

namespace vlm::device {
namespace {

using namespace std::chrono_literals;

// All four limits share one value, which the hang of 12 in the time-out rows must outlast; raising
// it past that would turn those rows into ordinary answers.
LockdownLimits short_limits() {
  LockdownLimits limits;
  limits.pairing = limits.wifi_query = limits.wifi_switch = limits.encryption_query =
      4s;  // well above the stand-in's start on a loaded machine
  // Three attempts have two pauses between them, so a full retry round adds only 0.2 s of waiting.
  limits.encryption_retry_pause = 100ms;
  return limits;
}

// The match is a plain substring search: "it's untrue" counts as true because "true" sits inside
// it, while "1" and "{}" are answers without it and so false. Blank output stays apart from false
// so that callers can report a device that didn't answer.
TEST(ReadYesNo, TrueAnywhereInAnyCaseElseFalseAndBlankIsNoAnswer) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"true\n", true}, {"TRUE", true}, {"True\r\n", true},        {"it's untrue", true}, {"false\n", false},
      {"1\n", false},   {"{}", false},  {" \t\r\n", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(read_yes_no(output), expected) << output;
}

// The search runs from the end, passing over blank lines and Python's warning lines. The "Warning"
// match minds case, so "a warning in lower case" is still taken as the message. A log record is
// cut down to the text after its level, and output with nothing left gives the fixed sentence.
TEST(EngineFailureMessage, TheLastMeaningfulLineOfTheErrorOutput) {
  const std::pair<const char*, const char*> cases[] = {
      {"first\nsecond\n", "second"},
      {"  padded  \r\n\n  \n", "padded"},
      {"the cause\n  warnings.warn(\n", "the cause"},
      {"the cause\nUserWarning: something\n", "the cause"},
      {"the cause\na warning in lower case\n", "a warning in lower case"},
      {" \n\t\n", "pymobiledevice3 command failed."},
      {"", "pymobiledevice3 command failed."},
      {"Warning only\n", "pymobiledevice3 command failed."},
      {"2026-12-17 01:24:11 vm pymobiledevice3.lockdown[26343] INFO waiting user pairing dialog...\n",
       "waiting user pairing dialog..."},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(engine_failure_message(output), expected) << output;
}

class Lockdown : public ::testing::Test {
 protected:
  testing::StandIn stand_in;
};

// The rows also fix where the words are looked for and in what order. PasswordRequiredError on an
// indented source line must not give "locked", since the traceback really ends in ValueError. With
// both a denial and a pending dialog in the output, "prompt" is chosen.
TEST_F(Lockdown, PairingStates) {
  const std::tuple<const char*, Json, const char*> cases[] = {
      {"exit 0", {{"stdout", "Passcode needed? no matter\n"}}, "paired"},
      {"dialog, logged", {{"error", "Waiting for user dialog approval"}}, "prompt"},
      {"refused, logged", {{"error", "User refused to trust this computer"}}, "denied"},
      {"locked, logged", {{"error", "Device is password protected. Please unlock and retry"}}, "locked"},
      {"other record, logged", {{"error", "Something else"}}, "unknown"},
      {"a warning record is no failure",
       {{"records", {{{"level", "WARNING"}, {"message", "refused to trust"}}}}},
       "paired"},
      {"both keywords: the dialog wins",
       {{"stderr", "UserDeniedPairing\nPairingDialogResponsePending\n"}, {"exit", 1}},
       "prompt"},
      {"standard output holds none of the tool's error words",
       {{"stdout", "PASSWORDREQUIRED"}, {"exit", 1}},
       "unknown"},
      {"a word in a traceback's source lines",
       {{"stderr", "    raise PasswordRequiredError\nValueError: x\n"}, {"exit", 1}},
       "unknown"},
      {"denied in the error output", {{"exception", "UserDeniedPairing: nope"}}, "denied"},
      {"unrecognised failure", {{"stderr", "boom\n"}, {"exit", 1}}, "unknown"},
      {"time-out", {{"hang", 12}}, "unknown"},
  };
  for (const auto& [name, step, expected] : cases) {
    // Each row replaces the whole scenario, and set deletes scenario.json.calls, so nothing kept
    // there by one row reaches the next.
    stand_in.set({{"lockdown get UniqueDeviceID", Json::array({step})}});
    EXPECT_EQ(pairing_state("U1", short_limits()), expected) << name;
  }
  ::vlm::testing::ScopedEnv missing("VELMARINTH_PMD3", "/nonexistent/pymobiledevice3");
  // The override lasts until the end of the test, so it has to come after the loop. A tool that
  // can't start gives the same "unknown" as a time-out.
  EXPECT_EQ(pairing_state("U1", short_limits()), "unknown");
}

// Logged errors that are recognised come back as this program's own sentence, such as
// device_locked_text; others, such as "No such value", pass through unchanged.
TEST_F(Lockdown, WifiQueryAndSwitchOutcomes) {
  const std::tuple<const char*, Json, std::expected<bool, std::string>> queries[] = {
      {"true", {{"value", true}}, true},
      {"false", {{"value", false}}, false},
      {"blank",
       {{"stdout", "  \n"}},
       std::unexpected("The device didn't answer the Wi-Fi check. Reconnect it and try again.")},
      {"failure",
       {{"exception", "pymobiledevice3.exceptions.NoDeviceConnectedError"}},
       std::unexpected("pymobiledevice3.exceptions.NoDeviceConnectedError")},
      {"handled error",
       {{"error", "Device is password protected. Please unlock and retry"}},
       std::unexpected(std::string(device_locked_text))},
      {"handled error without a sentence of ours", {{"error", "No such value"}}, std::unexpected("No such value")},
      {"unplugged", {{"error", "Device not found: U1"}}, std::unexpected(std::string(connection_text))},
      {"time-out", {{"hang", 12}}, std::unexpected("The device didn't answer. Reconnect it and try again.")},
  };
  for (const auto& [name, step, expected] : queries) {
    // The key stops before the value's name, yet it still answers the query for the Wi-Fi value.
    stand_in.set({{"lockdown get", Json::array({step})}});
    EXPECT_EQ(get_wifi_backups("U1", short_limits()), expected) << name;
  }

  // The switch is judged by failure alone. "done" holds no "true", so reading it the way the query
  // reads its output would give false instead of success.
  const std::tuple<const char*, Json, std::expected<void, std::string>> switches[] = {
      {"success, whatever it prints", {{"stdout", "done\n"}}, {}},
      {"switch logged as failed",
       {{"error", "Failed to connect to service port."}},
       std::unexpected(std::string(service_port_text))},
      {"internal error with the device's detail",
       {{"error", "Internal Error: x"}},
       std::unexpected(std::string(internal_error_text))},
      {"failure", {{"stderr", "ConnectionAbortedError\n"}, {"exit", 1}}, std::unexpected("ConnectionAbortedError")},
      {"time-out", {{"hang", 12}}, std::unexpected("The device didn't answer. Reconnect it and try again.")},
  };
  for (const auto& [name, step, expected] : switches) {
    stand_in.set({{"lockdown wifi-connections", Json::array({step})}});
    EXPECT_EQ(set_wifi_backups("U1", true, short_limits()), expected) << name;
  }
  ::vlm::testing::ScopedEnv missing("VELMARINTH_PMD3", "/nonexistent/pymobiledevice3");
  // Unlike pairing_state, which folds a failed start into "unknown", the switch hands the system's
  // reason to the caller.
  EXPECT_EQ(set_wifi_backups("U1", false, short_limits()),
            std::unexpected(std::string("Couldn't run pymobiledevice3 (No such file or directory (os error 2)).")));
}

TEST_F(Lockdown, EncryptionQueryRetries) {
  const auto limits = short_limits();
  // A time-out, then a final false: one pause, no third attempt.
  stand_in.set({{"lockdown get WillEncrypt", {{{"hang", 12}}, {{"value", false}}}}});
  // A returned false is a valid answer, distinct from the error state, and it ends the retries
  // just as true would.
  EXPECT_EQ(get_backup_encryption("U1", limits), false);
  EXPECT_EQ(stand_in.calls().size(), 2u);

  // Two time-outs and a failure: the failure's sentence, not the time-out's.
  stand_in.set(
      {{"lockdown get WillEncrypt", {{{"hang", 12}}, {{"hang", 12}}, {{"stderr", "last words\n"}, {"exit", 1}}}}});
  // set leaves the call log in place, so the two calls from above would still be counted and the
  // size below would be 5 instead of 3.
  std::filesystem::remove(stand_in.folder() / "calls.jsonl");
  EXPECT_EQ(get_backup_encryption("U1", limits), std::unexpected(std::string("last words")));
  EXPECT_EQ(stand_in.calls().size(), 3u);

  stand_in.set({{"lockdown get WillEncrypt", {{{"stdout", "\n"}}}}});
  EXPECT_EQ(get_backup_encryption("U1", limits),
            std::unexpected(std::string("The device didn't answer the encryption check. Reconnect it and try again.")));

  // With one hanging step and no other failure to report, the time-out gets its own sentence.
  stand_in.set({{"lockdown get WillEncrypt", {{{"hang", 12}}}}});
  EXPECT_EQ(get_backup_encryption("U1", limits),
            std::unexpected(std::string("The encryption check timed out. Reconnect the device and try again.")));

  // A tool that cannot start: three quick attempts, two pauses.
  ::vlm::testing::ScopedEnv missing("VELMARINTH_PMD3", "/nonexistent/pymobiledevice3");
  auto slow = limits;
  // A failed start takes hardly any time, so the two pauses make up the measured span: 2 x 300 ms
  // = 600 ms. Only a lower bound is checked, so a slow machine can't break it.
  slow.encryption_retry_pause = 300ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get_backup_encryption("U1", slow),
            std::unexpected(std::string("Couldn't run pymobiledevice3 (No such file or directory (os error 2)).")));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
}

}  // namespace
}  // namespace vlm::device
