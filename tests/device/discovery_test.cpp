// list_devices against the stand-in tool: listings, merging, retries, noise, time-out, the
// service probe, and the tool's exit-0 error records.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include <fstream>

#include "device/discovery.hpp"
#include "stand_in.hpp"

namespace vlm::device {
namespace {

using namespace std::chrono_literals;

// A framed Python traceback as the tool prints it: top border, one content line, bottom border,
// each starting with a box-drawing character. The cases below expect none of it in an error shown
// to the user.
const std::string box_noise =
    "\u256d\u2500\u2500\u2500 Traceback (most recent call last) \u2500\u2500\u2500\u256e\n"
    "\u2502 /usr/lib/python3/dist-packages/pymobiledevice3/__main__.py:85 in main \u2502\n"
    "\u2570\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u256f\n";

// Builds one entry of the tool's listing. Without a name the DeviceName key is left out
// altogether, rather than written as null.
Json device(std::string udid, std::string connection, std::optional<std::string> name) {
  Json out = {{"UniqueDeviceID", udid},   {"ConnectionType", connection}, {"ProductType", "iPhone14,2"},
              {"ProductVersion", "17.4"}, {"BuildVersion", "21E219"},     {"DeviceClass", "iPhone"}};
  if (name) out["DeviceName"] = *name;
  return out;
}

// One row of the listing table. A null `expected` marks a failure, so a listing that succeeds with
// no devices must be written as an empty array.
struct ListingCase {
  const char* name;
  // One step can serve several runs: "three broken runs" gives a single step and expects three
  // calls.
  Json steps;             // answers of "usbmux list", call by call
  Json expected;          // the devices as the page gets them, or null for an error
  std::string error;      // the error, or its beginning when it ends in "…"
  std::size_t calls = 1;  // runs of the tool
};

class ListDevices : public ::testing::Test {
 protected:
  ListDevicesOptions options() const {
    ListDevicesOptions options;
    options.retry_pause = 50ms;
    options.time_limit = 6s;
    return options;
  }
  testing::StandIn stand_in;
};

// Compares devices in the form to_json gives them, in the order list_devices returned them, so a
// changed order fails as well.
Json as_json(const std::vector<DeviceInfo>& devices) {
  Json out = Json::array();
  for (const auto& item : devices) out.push_back(to_json(item));
  return out;
}

TEST_F(ListDevices, ListingsAndFailuresOfTheTool) {
  // The merged result of "network then usb": the name comes from the network entry and the
  // connection from the cable entry, which has no name. Later cases reuse it for a plain USB
  // phone.
  const Json phone_usb = {{"udid", "U1"},
                          {"connection", "usb"},
                          {"name", "Ann's iPhone"},
                          {"product_type", "iPhone14,2"},
                          {"product_version", "17.4"},
                          // A name says nothing of trust: an untrusted phone gives it too.
                          {"paired", false}};
  // The cases fix these rules: an empty UniqueDeviceID falls back to Identifier; "Usb" counts as
  // usb in any case of letters shown, but "usbx" or no type counts as network; an empty name
  // becomes null. Only a broken connection is retried, up to three runs in all. Of the noisy
  // stderr just the DeviceNotFoundError line survives, and an error record fails the listing even
  // with exit 0 and a valid "[]" on stdout.
  const ListingCase cases[] = {
      {"empty listing", {{{"devices", Json::array()}}}, Json::array(), ""},
      // One device seen over the network first, then by cable without its name.
      {"network then usb",
       {{{"devices", {device("U1", "Network", "Ann's iPhone"), device("U1", "USB", std::nullopt)}}}},
       {phone_usb},
       ""},
      {"identifier fallback, connection kinds",
       {{{"devices",
          {{{"UniqueDeviceID", ""}, {"Identifier", "abc"}},
           {{"UniqueDeviceID", "U2"}, {"ConnectionType", "Usb"}, {"DeviceName", ""}},
           {{"UniqueDeviceID", "U3"}, {"ConnectionType", "usbx"}}}}}},
       {{{"udid", "abc"},
         {"connection", "network"},
         {"name", nullptr},
         {"product_type", nullptr},
         {"product_version", nullptr},
         {"paired", false}},
        {{"udid", "U2"},
         {"connection", "usb"},
         {"name", nullptr},
         {"product_type", nullptr},
         {"product_version", nullptr},
         {"paired", false}},
        {{"udid", "U3"},
         {"connection", "network"},
         {"name", nullptr},
         {"product_type", nullptr},
         {"product_version", nullptr},
         {"paired", false}}},
       ""},
      // The tool writes null for whatever an unpaired device did not report.
      {"null and unknown members",
       {{{"devices",
          {{{"UniqueDeviceID", "U4"},
            {"ConnectionType", "USB"},
            {"ProductType", "iPad8,1"},
            {"SomethingNew", {1, 2}}}}}}},
       {{{"udid", "U4"},
         {"connection", "usb"},
         {"name", nullptr},
         {"product_type", "iPad8,1"},
         {"product_version", nullptr},
         {"paired", false}}},
       ""},
      {"member of another type",
       {{{"stdout", R"([{"UniqueDeviceID": 7}])"}}},
       nullptr,
       "Couldn't parse device list: …"},
      {"duplicate key",
       {{{"stdout", R"([{"UniqueDeviceID": "U1", "UniqueDeviceID": "U2"}])"}}},
       nullptr,
       "Couldn't parse device list: …"},
      // Members the record does not read may repeat, with any value; the entry reads normally.
      {"a repeated member the record does not read",
       {{{"stdout", R"([{"BuildVersion": "21A", "UniqueDeviceID": "U1", "BuildVersion": null, "ConnectionType": "USB",)"
                    R"( "DeviceName": "Ann's iPhone", "Extra": {"a": 1, "a": 2}}])"}}},
       {{{"udid", "U1"},
         {"connection", "usb"},
         {"name", "Ann's iPhone"},
         {"product_type", nullptr},
         {"product_version", nullptr},
         {"paired", false}}},
       ""},
      {"not an array", {{{"stdout", R"({"UniqueDeviceID": "U1"})"}}}, nullptr, "Couldn't parse device list: …"},
      {"trailing data", {{{"stdout", "[] []"}}}, nullptr, "Couldn't parse device list: …"},
      {"lost connection, then success",
       {{{"exception", "MuxException: socket connection broken"}},
        {{"devices", {device("U1", "USB", "Ann's iPhone")}}}},
       {phone_usb},
       "",
       2},
      {"three broken runs",
       {{{"exception", "pymobiledevice3.exceptions.ConnectionFailedError: socket connection broken"}}},
       nullptr,
       "Lost connection to the device while scanning. Try unplugging and reconnecting it, or wait a moment and "
       "hit Refresh again.",
       3},
      {"warning and box noise",
       {{{"stderr", "NotOpenSSLWarning: urllib3 v2 only supports OpenSSL 1.1.1+\n" + box_noise +
                        "DeviceNotFoundError: no device\n  warnings.warn(\n" + box_noise},
         {"exit", 1}}},
       nullptr,
       "Device list failed: DeviceNotFoundError: no device"},
      {"nothing meaningful",
       {{{"stderr", "\n  \n" + box_noise}, {"exit", 1}}},
       nullptr,
       "Device list failed: Unknown error."},
      {"handled error, exit 0",
       {{{"error", "Device is password protected. Please unlock and retry"}, {"stdout", "[]"}}},
       nullptr,
       "Device list failed: Device is password protected. Please unlock and retry"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // Sets the answers anew for each case, so steps left from the case before play no part.
    stand_in.set({{"usbmux list", item.steps}});
    const auto result = list_devices(options());
    if (item.expected.is_null()) {
      // The streamed text is evaluated only when the assertion fails, that is, when there is a
      // result to read; the same holds for result.error() in the success branch.
      ASSERT_FALSE(result) << as_json(*result).dump();
      if (item.error.ends_with("…")) {
        // The ellipsis takes several bytes in UTF-8, so its length is measured rather than taken
        // as 1.
        const std::string start = item.error.substr(0, item.error.size() - std::string("…").size());
        EXPECT_EQ(result.error().substr(0, start.size()), start) << result.error();
        // The text must go on past the fixed beginning, so an error with no detail after the colon
        // fails.
        EXPECT_GT(result.error().size(), start.size());
      } else {
        EXPECT_EQ(result.error(), item.error);
      }
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(as_json(*result), item.expected);
    }
    // Shows whether a retry took place: 2 for a connection lost once, 3 when every run breaks, and
    // 1 otherwise.
    EXPECT_EQ(stand_in.calls().size(), item.calls);
    // The call log grows with every run, so it is removed before the next case counts its own.
    std::filesystem::remove(stand_in.folder() / "calls.jsonl");
  }
}

TEST_F(ListDevices, AHangingListingIsKilledAtItsLimitAndGivesNoDevices) {
  // The child would hang for 30 seconds, far beyond the 2-second limit set below.
  stand_in.set({{"usbmux list", {{{"hang", 30}}}}});
  auto limited = options();
  limited.time_limit = 2s;  // long enough for the stand-in to start and log itself
  const auto result = list_devices(limited);
  // Reaching the limit is not an error: the caller gets a successful, empty listing.
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->empty());
  const auto calls = stand_in.calls();
  // One call means that a run ended by the limit is not retried.
  ASSERT_EQ(calls.size(), 1u);
  // The child must already be gone when list_devices returns, with no grace period.
  EXPECT_FALSE(testing::process_alive(calls[0].pid));
}

TEST_F(ListDevices, AToolThatCannotStartNamesTheResolution) {
  ::vlm::testing::ScopedEnv missing("VELMARINTH_PMD3", (stand_in.folder() / "nothing-here").string());
  // The override names a file that doesn't exist, so starting it fails with ENOENT, the "os error
  // 2" in the message. The expected text also repeats the resolved path and says that it doesn't
  // exist.
  const auto result = list_devices(options());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Couldn't run pymobiledevice3 (No such file or directory (os error 2)). Is it installed / "
            "on PATH, or set VELMARINTH_PMD3? [resolved='" +
                (stand_in.folder() / "nothing-here").string() + "' exists=false resource_dir=unset]");
}

TEST_F(ListDevices, WithTheServiceNotAnsweringNoToolRuns) {
  // A valid listing is ready, so an error below can come only from the check made before the tool
  // is run.
  stand_in.set({{"usbmux list", {{{"devices", Json::array()}}}}});
  stand_in.close_service();
  const std::filesystem::path bin = stand_in.folder() / "bin";
  // With this empty folder as the whole PATH, no usbmuxd of the machine can be found through it.
  std::filesystem::create_directories(bin);
  ::vlm::testing::ScopedEnv path("PATH", bin.string());
  auto no_fixed_place = options();
  // Clears the fixed install places too; otherwise a machine with usbmuxd installed would give the
  // second message here instead of the first.
  no_fixed_place.support.installed_at.clear();

  auto result = list_devices(no_fixed_place);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Linux needs the usbmuxd service to see your iOS device. Install usbmuxd from your distribution's "
            "packages, then hit Refresh.");

  // The temporary stream closes at the end of this statement, so the file is complete before its
  // permissions change.
  std::ofstream(bin / "usbmuxd") << "#!/bin/sh\n";
  // A newly created file has no execute permission; this makes it a program that a PATH search can
  // accept.
  std::filesystem::permissions(bin / "usbmuxd", std::filesystem::perms::owner_all);
  // The same options now give the other message: the program is found, but the service still
  // doesn't answer.
  result = list_devices(no_fixed_place);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "The usbmuxd service isn't answering yet. Plug in your iOS device (usbmuxd starts when it sees one) or "
            "start usbmuxd, then hit Refresh.");
  // Covers both listings: neither of them started the tool.
  EXPECT_TRUE(stand_in.calls().empty());
}

// A Unix socket at `path`; listening or, like one a stopped daemon left behind, not.
int unix_socket(const std::filesystem::path& path, bool listening) {
  // Close-on-exec keeps the socket out of any child process started while it is open.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the zeroed structure supplies the
  // terminator. A longer path would be cut short, so the folder must have a short name.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // Binding creates the socket file, so the path exists whether or not anything listens on it.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  if (listening) {
    // Once it listens, the kernel completes connections into the backlog, so a probe succeeds
    // though nothing here calls accept.
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

TEST(DeviceService, ProbesTheAddressTheToolUsesAndOnlyAConnectionCounts) {
  vlm::testing::TempTree tree("vlm-usbmuxd");
  testing::Listener listening;
  const int live = unix_socket(tree.path() / "live.sock", true);
  // Bound but not listening: the file is there, yet a connection to it is refused. This tells a
  // probe that connects from one that only looks for the file.
  const int stale = unix_socket(tree.path() / "stale.sock", false);
  // Covers the listener's address and a closed one, then three socket paths: listening, stale and
  // missing. Only the two with a listener behind them may count as answering.
  const std::pair<std::string, bool> cases[] = {
      {listening.address(), true},
      {testing::closed_address(), false},
      {(tree.path() / "live.sock").string(), true},
      {(tree.path() / "stale.sock").string(), false},
      {(tree.path() / "missing.sock").string(), false},
  };
  for (const auto& [address, answers] : cases) {
    ::vlm::testing::ScopedEnv mux("USBMUXD_SOCKET_ADDRESS", address);
    // The address is set anew in each round, so the probe has to read the variable on every call;
    // a remembered address would fail the second case.
    EXPECT_EQ(device_service_answers(), answers) << address;
  }
  ::close(live);
  ::close(stale);
}

}  // namespace
}  // namespace vlm::device
