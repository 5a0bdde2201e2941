// The run routine's readers and the lockdown lock: lockdown children one at a time in arrival
// order, the device list beside them, and no lock across the encryption query's pauses.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>

#include "device/discovery.hpp"
#include "device/lockdown.hpp"
#include "device/tool_run.hpp"
#include "stand_in.hpp"
#include "support/waits.hpp"

namespace vlm::device {
namespace {

using namespace std::chrono_literals;

TEST(LastNumberLine, ReadsTheLastLineThatIsAnUnsignedNumber) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"12\n34\n", 34},
      {"34\nDone\n", 34},
      {"  42  \r\n", 42},
      {"+7", 7},
      {"-7", std::nullopt},
      {"+", std::nullopt},
      {"4 2", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616\n5\n", 5},
      {"5\n18446744073709551616\n", 5},
      {" \t\r\n ", std::nullopt},
      {"", std::nullopt},
      {"WARNING something\n63937040384\n", 63937040384ull},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(last_number_line(text), expected) << text;
}

TEST(LastErrorRecord, FindsTheToolsErrorRecordsOnly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"2026-12-16 02:23:08 vm pymobiledevice3.cli.cli_common[1348] ERROR Encryption already on!\n",
       "Encryption already on!"},
      {"2026-12-16 02:23:08 vm pymobiledevice3.__main__[7] CRITICAL Device is password protected\n",
       "Device is password protected"},
      {"2026-12-16 02:23:08 vm a[7] ERROR first\n2026-12-16 02:23:09 vm a[7] ERROR second\nplain tail\n", "second"},
      {"2026-12-16 02:23:08 vm pymobiledevice3.cli.cli_common[1348] WARNING Pairing record missing\n", std::nullopt},
      {"ERROR Encryption already on!\n", std::nullopt},
      {"MuxException: socket connection broken\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(last_error_record(text), expected) << text;
}

TEST(LockdownLock, HandsItselfOnInTheOrderOfWaiting) {
  LockdownLock lock;
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::thread> waiters;
  {
    LockdownLock::Guard first(lock);
    for (int i = 0; i < 8; ++i) {
      LockdownLock::Ticket ticket(lock);  // taken here, in this order, waited for on the thread
      waiters.emplace_back([&, i, ticket = std::move(ticket)]() mutable {
        LockdownLock::Guard held(std::move(ticket));
        std::lock_guard hold(order_mutex);
        order.push_back(i);
      });
    }
    std::this_thread::sleep_for(50ms);
  }
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

class LockdownRuns : public ::testing::Test {
 protected:
  // Waits until the log shows `count` calls started.
  void wait_for_calls(std::size_t count) {
    ASSERT_TRUE(vlm::testing::wait_until([&] { return stand_in.calls().size() >= count; }));
  }
  static const testing::ToolCall& of(const std::vector<testing::ToolCall>& calls, const std::string& udid) {
    for (const auto& call : calls) {
      if (call.argv.size() > 3 && call.argv[3] == udid) return call;
    }
    throw std::runtime_error("no call for " + udid);
  }

  testing::StandIn stand_in;
};

TEST_F(LockdownRuns, QueriesBehindAHangingOneStartInArrivalOrderWhileAListingRunsBeside) {
  stand_in.set({{"lockdown get UniqueDeviceID", {{{"hang", 8}}}},
                {"lockdown get", {{{"delay_ms", 200}, {"value", true}}}},
                {"usbmux list", {{{"devices", Json::array()}}}}});
  LockdownLimits limits;
  limits.pairing = 3s;
  std::thread hanging([&] { EXPECT_EQ(pairing_state("A", limits), "unknown"); });
  wait_for_calls(1);
  std::vector<std::thread> queued;
  // The test's own place comes first: the queue cannot move on until the listing below has ended,
  // however slowly it starts, so the listing is seen not to wait for the lock.
  std::optional<LockdownLock::Ticket> listing_first(std::in_place, lockdown_lock());
  // The three places in the queue are taken here, one after another: that is their arrival order.
  for (const char* udid : {"B", "C", "D"}) {
    LockdownLock::Ticket ticket(lockdown_lock());
    queued.emplace_back([udid, ticket = std::move(ticket)]() mutable {
      const ToolOutcome outcome =
          run_device_tool({.arguments = {"lockdown", "get", "--udid", udid, "--domain",
                                         "com.apple.mobile.wireless_lockdown", "--key", "EnableWifiConnections"},
                           .time_limit = 15s,
                           .lockdown = true,
                           .error_record_fails = true},
                          std::move(ticket));
      EXPECT_TRUE(outcome.succeeded()) << udid;
      EXPECT_EQ(read_yes_no(outcome.standard_output), true) << udid;
    });
  }
  auto listed = std::async(std::launch::async, [] { return list_devices(); });
  EXPECT_EQ(listed.wait_for(vlm::testing::hang_limit), std::future_status::ready)
      << "the device list waited for the lock";
  listing_first.reset();  // its turn, after A, is passed on
  EXPECT_EQ(listed.get(), std::vector<DeviceInfo>{});
  hanging.join();
  for (auto& thread : queued) thread.join();

  const auto calls = stand_in.calls();
  ASSERT_EQ(calls.size(), 5u);
  const auto& a = of(calls, "A");
  const auto& b = of(calls, "B");
  const auto& c = of(calls, "C");
  const auto& d = of(calls, "D");
  const auto listing =
      std::find_if(calls.begin(), calls.end(), [](const auto& call) { return call.argv[0] == "usbmux"; });
  ASSERT_NE(listing, calls.end());
  EXPECT_LT(listing->start, b.start) << "the device list waited for the lock";
  // B only after A was given up at its limit; A's child was ended then, not left running.
  EXPECT_GE(b.start, a.start + 2.0);
  EXPECT_FALSE(a.end);
  EXPECT_FALSE(testing::process_alive(a.pid));
  ASSERT_TRUE(b.end && c.end && d.end);
  EXPECT_GE(c.start, *b.end);
  EXPECT_GE(d.start, *c.end);
}

TEST_F(LockdownRuns, TheEncryptionQueryHoldsNoLockAcrossItsPauses) {
  stand_in.set({{"lockdown get WillEncrypt", {{{"stderr", "busy\n"}, {"exit", 1}}, {{"value", false}}}},
                {"lockdown get EnableWifiConnections", {{{"value", true}}}}});
  LockdownLimits limits;
  limits.encryption_retry_pause = 1500ms;
  std::thread encryption([&] { EXPECT_EQ(get_backup_encryption("E", limits), false); });
  EXPECT_TRUE(vlm::testing::wait_until([&] {
    const auto calls = stand_in.calls();
    return !calls.empty() && calls[0].end;
  }));
  EXPECT_EQ(get_wifi_backups("W"), true);
  encryption.join();

  const auto calls = stand_in.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].argv.back(), "EnableWifiConnections");
  ASSERT_TRUE(calls[0].end && calls[1].end);
  EXPECT_GT(calls[1].start, *calls[0].end);
  EXPECT_LT(*calls[1].end, calls[2].start) << "the Wi-Fi query waited out the encryption query's pause";
}

}  // namespace
}  // namespace vlm::device
