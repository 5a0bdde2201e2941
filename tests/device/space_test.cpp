// The space estimate: the two disk-usage queries read from the stand-in tool, the storage root's
// free space and the live backup folder's state.

#include <gtest/gtest.h>

#include <fstream>

#include "device/space.hpp"
#include "platform/folders.hpp"
#include "stand_in.hpp"
#include "support/headless_host.hpp"
#include "support/storage_sandbox.hpp"

namespace vlm::device {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string udid = "00008030-001A2B3C4D5E6F70";

class SpaceEstimate : public ::testing::Test {
 protected:
  // Sets both answers in one call because set replaces the whole scenario; setting them one at a
  // time would lose the first.
  void answer(const Json& capacity, const Json& available) {
    stand_in_.set({{"lockdown get TotalDataCapacity", Json::array({capacity})},
                   {"lockdown get TotalDataAvailable", Json::array({available})}});
  }
  std::optional<StorageEstimate> estimate() const {
    return estimate_backup_space(app_.handle, udid, DiskUsageLimits{.query = 4s});
  }
  // Gives the path only; tests that need the folder create it themselves.
  fs::path live() const { return sandbox_.live_dir(udid); }

  // Members are built in this order, so the sandbox is in place before the app is created and
  // outlives it.
  vlm::testing::StorageSandbox sandbox_{"vlm-space"};
  vlm::testing::HeadlessApp app_ = vlm::testing::HeadlessApp::create();
  testing::StandIn stand_in_;
};

TEST_F(SpaceEstimate, FiguresFromTheToolAndTheLiveFolder) {
  const std::uint64_t free = *platform::volume_free_bytes(sandbox_.storage_root());
  // The figures sit among noise: a warning record before the capacity and "Done" after the
  // available bytes. The difference is 63937040384 - 12937040384 = 51000000000.
  answer({{"records", {{{"level", "WARNING"}, {"message", "slow"}}}}, {"value", 63937040384}},
         {{"stdout", "12937040384\nDone\n"}});
  auto result = estimate();
  ASSERT_TRUE(result);
  // free_bytes is compared with itself here, so this line checks the JSON's shape and the other
  // two values.
  EXPECT_EQ(to_json(*result),
            (Json{{"device_used_bytes", 51000000000ull}, {"free_bytes", result->free_bytes}, {"first_backup", true}}));
  // The volume's free space moves with other tests' files; it is the storage root's volume.
  EXPECT_NEAR(static_cast<double>(result->free_bytes), static_cast<double>(free), 1e9);

  const auto calls = stand_in_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"lockdown", "get", "--udid", udid, "--domain",
                                                     "com.apple.disk_usage", "--key", "TotalDataCapacity"}));
  EXPECT_EQ(calls[1].argv.back(), "TotalDataAvailable");
  // A killed call has no end, so this must hold before the next line dereferences it to show that
  // the queries don't overlap.
  ASSERT_TRUE(calls[0].end);
  EXPECT_GE(calls[1].start, *calls[0].end);

  // Unsigned 10 - 20 would wrap round to a huge number; the result is held at 0.
  answer({{"value", 10}}, {{"value", 20}});
  EXPECT_EQ(estimate()->device_used_bytes, 0u);  // more available than capacity
}

TEST_F(SpaceEstimate, FirstBackupUnlessTheLiveFolderHoldsSomething) {
  answer({{"value", 100}}, {{"value", 40}});
  fs::create_directories(live());
  EXPECT_TRUE(estimate()->first_backup);  // empty folder
  // The temporary stream closes at the end of the statement, so the file exists before the next
  // estimate.
  std::ofstream(live() / "Info.plist") << "x";
  EXPECT_FALSE(estimate()->first_backup);
  // The folder has to go first, since a file can't be opened for writing where a directory stands.
  fs::remove_all(live());
  std::ofstream(live()) << "a file where the folder should be";
  EXPECT_TRUE(estimate()->first_backup);
}

// One missing figure voids the whole estimate, whichever query it belongs to; no partial result is
// returned.
TEST_F(SpaceEstimate, NullWhenAFigureIsMissing) {
  const std::tuple<const char*, Json, Json> cases[] = {
      {"no number", {{"stdout", "\n"}}, {{"value", 40}}},
      {"failed", {{"value", 100}}, {{"stderr", "boom\n"}, {"exit", 1}}},
      {"handled error", {{"error", "Device is password protected. Please unlock and retry"}}, {{"value", 40}}},
  };
  for (const auto& [name, capacity, available] : cases) {
    answer(capacity, available);
    EXPECT_EQ(estimate(), std::nullopt) << name;
  }
}

TEST_F(SpaceEstimate, AHangingCapacityQueryStillLetsTheAvailableQueryRun) {
  answer({{"hang", 12}}, {{"value", 40}});
  EXPECT_EQ(estimate(), std::nullopt);
  const auto calls = stand_in_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].argv.back(), "TotalDataAvailable");
  // The gap is in seconds and kept well below the 4 s limit, because a slow start of the first
  // call shortens it.
  EXPECT_GE(calls[1].start, calls[0].start + 1.2);  // the capacity query was given up at its limit
}

TEST_F(SpaceEstimate, ADisconnectedStorageRootStartsNoChild) {
  // Both queries have good answers ready, so the missing root alone explains the empty result, and
  // the empty log shows it was noticed before either query.
  sandbox_.write_settings({sandbox_.root() / "unplugged" / "Velmarinth Backups"});
  answer({{"value", 100}}, {{"value", 40}});
  EXPECT_EQ(estimate(), std::nullopt);
  EXPECT_TRUE(stand_in_.calls().empty());
}

}  // namespace
}  // namespace vlm::device
