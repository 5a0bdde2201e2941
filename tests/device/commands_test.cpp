// The device-tool commands through the real dispatcher: their answers and the argument vectors
// the tool received, row by row of the run table.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "app/dispatcher.hpp"
#include "device/engine.hpp"
#include "stand_in.hpp"
#include "support/headless_host.hpp"
#include "support/storage_sandbox.hpp"

namespace vlm::device {
namespace {

using Argv = std::vector<std::string>;

class DeviceCommands : public ::testing::Test {
 protected:
  // The answer as JSON text, with "error: " before a failure.
  std::string call(const std::string& name, const Json& arguments) {
    // Shared with the callback, because future.get() can return while set_value is still finishing
    // on another thread; the callback's own reference keeps the promise alive until it is done.
    auto promise = std::make_shared<std::promise<host::CommandAnswer>>();
    auto future = promise->get_future();
    host::CommandCall command;
    command.name = name;
    command.arguments = arguments;
    command.respond = [promise](host::CommandAnswer answer) { promise->set_value(std::move(answer)); };
    EXPECT_TRUE(app::dispatch_command(app_.handle, std::move(command))) << name;
    // Blocks until respond has run, so commands sent through call() run strictly one after
    // another.
    const auto answer = future.get();
    // The answer stays raw JSON, so a string answer keeps its quotes: pairing_state gives "paired"
    // with the quote marks, and a failure reads error: followed by a quoted sentence.
    return (answer.ok ? "" : "error: ") + answer.json;
  }

  vlm::testing::StorageSandbox sandbox_{"vlm-device-commands"};
  vlm::testing::HeadlessApp app_ = vlm::testing::HeadlessApp::create();
  testing::StandIn stand_in_;
};

TEST_F(DeviceCommands, EveryRowPassesItsArgumentsInOrder) {
  // The listed device is one no pairing run of this process has seen: not paired.
  stand_in_.set({{"usbmux list", {{{"devices", {{{"UniqueDeviceID", "L1"}, {"ConnectionType", "USB"}}}}}}},
                 {"lockdown get UniqueDeviceID", {{{"value", "U1"}}}},
                 {"lockdown get EnableWifiConnections", {{{"value", true}}}},
                 {"lockdown get WillEncrypt", {{{"value", false}}}},
                 {"lockdown get TotalDataCapacity", {{{"value", 63937040384}}}},
                 {"lockdown get TotalDataAvailable", {{{"value", 937040384}}}},
                 {"lockdown wifi-connections", {{{"stdout", ""}}}},
                 {"backup2 encryption", {{{"stdout", ""}}}}});
  // Each row holds the command, its arguments, the expected answer and the exact argument vector.
  // An empty udid and one with spaces around it must reach the tool unchanged. In the encryption
  // rows "--" ends the options, so a password beginning with a dash is still taken as a value.
  const std::tuple<std::string, Json, std::string, Argv> rows[] = {
      {"list_devices",
       Json::object(),
       R"([{"udid":"L1","connection":"usb","name":null,"product_type":null,"product_version":null,"paired":false}])",
       {"usbmux", "list"}},
      {"pairing_state", {{"udid", ""}}, R"("paired")", {"lockdown", "get", "--udid", "", "--key", "UniqueDeviceID"}},
      {"get_wifi_backups",
       {{"udid", "U1"}},
       "true",
       {"lockdown", "get", "--udid", "U1", "--domain", "com.apple.mobile.wireless_lockdown", "--key",
        "EnableWifiConnections"}},
      {"set_wifi_backups",
       {{"udid", "U1"}, {"enable", true}},
       "null",
       {"lockdown", "wifi-connections", "--udid", "U1", "--state", "on"}},
      {"set_wifi_backups",
       {{"udid", "U1"}, {"enable", false}},
       "null",
       {"lockdown", "wifi-connections", "--udid", "U1", "--state", "off"}},
      {"get_backup_encryption",
       {{"udid", " U1 "}},
       "false",
       {"lockdown", "get", "--udid", " U1 ", "--domain", "com.apple.mobile.backup", "--key", "WillEncrypt"}},
      {"set_backup_encryption",
       {{"udid", "U1"}, {"enable", true}, {"password", "pw one"}},
       "null",
       {"backup2", "encryption", "--udid", "U1", "--", "on", "pw one"}},
      {"set_backup_encryption",
       {{"udid", "U1"}, {"enable", false}, {"password", "pw one"}},
       "null",
       {"backup2", "encryption", "--udid", "U1", "--", "off", "pw one"}},
  };
  for (const auto& [name, arguments, answer, argv] : rows) {
    // The log gathers every run of the tool; without this removal the second row would count two
    // calls instead of one.
    std::filesystem::remove(stand_in_.folder() / "calls.jsonl");
    EXPECT_EQ(call(name, arguments), answer) << name;
    const auto calls = stand_in_.calls();
    // An ASSERT, because calls[0] below must exist.
    ASSERT_EQ(calls.size(), 1u) << name;
    EXPECT_EQ(calls[0].argv, argv) << name;
    EXPECT_EQ(calls[0].udid, std::nullopt) << name;
  }

  // Drops the last row's run, so that the count of four below covers the estimates alone.
  std::filesystem::remove(stand_in_.folder() / "calls.jsonl");
  const std::string udid = "00008030-001A2B3C4D5E6F70";
  const auto estimate = util::parse_json(call("estimate_backup_space", {{"udid", udid}}));
  ASSERT_TRUE(estimate && estimate->is_object()) << estimate->dump();
  // Total capacity less what is available: 63937040384 - 937040384 = 63000000000.
  EXPECT_EQ((*estimate)["device_used_bytes"], 63000000000ull);
  // Free space depends on the machine running the test, so only its type is checked.
  EXPECT_TRUE((*estimate)["free_bytes"].is_number_unsigned());
  EXPECT_EQ((*estimate)["first_backup"], true);
  // The first 22 characters of the raw text show that device_used_bytes comes first, which a
  // lookup by key can't tell.
  EXPECT_EQ(call("estimate_backup_space", {{"udid", udid}}).substr(0, 22), R"({"device_used_bytes":6)");
  const auto calls = stand_in_.calls();
  // Two estimates were asked for, one for the parsed checks and one for the raw text, and each
  // runs the tool twice: total capacity first, then the available space.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].argv, (Argv{"lockdown", "get", "--udid", udid, "--domain", "com.apple.disk_usage", "--key",
                                 "TotalDataCapacity"}));
  EXPECT_EQ(calls[1].argv.back(), "TotalDataAvailable");
}

TEST_F(DeviceCommands, WaitingDeviceCommandsHoldNoTaskWorker) {
  // Each listing's child takes 2.5 seconds to answer, which leaves ample time for the other
  // command to overtake them all.
  stand_in_.set({{"usbmux list", {{{"delay_ms", 2500}, {"devices", Json::array()}}}}});
  using Clock = std::chrono::steady_clock;
  // Sends a command without waiting and returns a future for the moment it was answered; the
  // answer itself is dropped, as only the order in time matters here.
  auto dispatch = [&](const std::string& name, const Json& arguments) {
    auto answered = std::make_shared<std::promise<Clock::time_point>>();
    host::CommandCall command;
    command.name = name;
    command.arguments = arguments;
    command.respond = [answered](host::CommandAnswer) { answered->set_value(Clock::now()); };
    EXPECT_TRUE(app::dispatch_command(app_.handle, std::move(command)));
    return answered->get_future();
  };
  // More listings than the runtime has workers, each waiting on its child.
  std::vector<std::future<Clock::time_point>> listings;
  // hardware_concurrency may return 0, hence the floor of two: 0 gives 4 listings, and 8 cores
  // give 10.
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()) + 2; ++i) {
    listings.push_back(dispatch("list_devices", Json::object()));
  }
  // Were the waiting listings to occupy the workers, this command could start only after one of
  // them had ended, and its time would no longer be the earliest.
  const auto other = dispatch("backup_needs_password", {{"udid", "NOT-A-BACKUP"}}).get();
  // Getting every future also makes sure that all listings have been answered before the fixture
  // is torn down.
  for (auto& listing : listings) EXPECT_LT(other, listing.get()) << "a task waited for a free worker";
}

TEST_F(DeviceCommands, ArgumentErrorsStartNothingAndTheProbeAnswers) {
  // rfind with position 0 can match only at the start, so this tests for the prefix without fixing
  // the wording that follows.
  EXPECT_EQ(call("set_wifi_backups", {{"udid", "U1"}}).rfind("error: ", 0), 0u);
  EXPECT_EQ(call("set_backup_encryption", {{"udid", "U1"}, {"enable", true}}).rfind("error: ", 0), 0u);
  // An empty password is told apart from a missing one: it has its own sentence, compared in full.
  EXPECT_EQ(call("set_backup_encryption", {{"udid", "U1"}, {"enable", true}, {"password", ""}}),
            R"(error: "A backup password is required.")");
  // Checked after all three bad calls, so each was refused before any child was started.
  EXPECT_TRUE(stand_in_.calls().empty());
  EXPECT_EQ(call("apple_driver_present", Json::object()), "true");  // the stand-in's service address answers
  EXPECT_EQ(call("install_apple_driver", Json::object()), R"("already")");
  // From here the service probe fails, and the answer depends on whether the machine itself has
  // support installed.
  stand_in_.close_service();
  if (!apple_device_support_present()) {  // a machine with usbmuxd installed still has support
    EXPECT_EQ(call("install_apple_driver", Json::object()),
              R"(error: "Apple's USB driver can't be installed by Velmarinth on Linux. Install usbmuxd from your )"
              R"(distribution's packages, then try again.")");
  }
}

}  // namespace
}  // namespace vlm::device
