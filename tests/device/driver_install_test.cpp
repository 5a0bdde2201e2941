// The driver installation against download servers on 127.0.0.1 and a stand-in installer that
// reads the path out of the PowerShell script the way PowerShell would and checks the file there.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "device/driver_install.hpp"
#include "device/engine.hpp"
#include "stand-ins/http_wire.hpp"
#include "stand-ins/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_tree.hpp"
#include "util/sha256.hpp"

namespace vlm::device {
namespace {

namespace fs = std::filesystem;
using vlm::testing::LoopbackServer;
using vlm::testing::StandInResponse;

// Expected texts are spelled out in full, so a reworded message fails here. This one carries the
// exit code inside it, which is why the row for exit -1 writes the whole sentence again.
constexpr std::string_view failed_1603 =
    "The driver installer failed (msiexec exit 1603). You can install iTunes from Apple's website instead — it "
    "includes the same Apple USB driver.";
constexpr std::string_view mismatch =
    "The downloaded installer didn't match Apple's published checksum. Aborted. Try again.";
constexpr std::string_view unreachable = "Couldn't reach Apple's download server. Check your internet connection.";
constexpr std::string_view linux_text =
    "Apple's USB driver can't be installed by Velmarinth on Linux. Install usbmuxd from your distribution's "
    "packages, then try again.";

// A file that cannot be opened gives an empty string instead of an exception. A missing installer
// thus shows up as a failed comparison with the expected bytes.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The path between the script's '/i','" and "','/qn' with PowerShell's doubled quotes undone.
std::optional<std::string> installer_path_of(const std::string& script) {
  const std::string before = "-ArgumentList '/i','\"";
  const std::string after = "\"','/qn','/norestart' -Verb RunAs";
  const auto start = script.find(before);
  const auto end = script.find(after);
  if (start == std::string::npos || end == std::string::npos) return std::nullopt;
  const std::string quoted = script.substr(start + before.size(), end - start - before.size());
  std::string path;
  for (std::size_t i = 0; i < quoted.size();) {
    // The curly single quotes take three bytes in UTF-8 and start with E2 80, so a character with
    // that start is read whole. Other characters go through byte by byte, which still rebuilds
    // them unchanged.
    const std::size_t width = quoted[i] == '\'' ? 1 : quoted.compare(i, 2, "\xE2\x80") == 0 ? 3 : 1;
    const std::string piece = quoted.substr(i, width);
    const bool single_quote =
        piece == "'" || piece == "\u2018" || piece == "\u2019" || piece == "\u201A" || piece == "\u201B";
    if (single_quote) {
      // The second half of a pair must be the same quote character. For a quote at the very end,
      // the compare starts at the string's size, which is allowed and finds a mismatch, so a lone
      // last quote is refused as well.
      if (quoted.compare(i + width, width, piece) != 0) return std::nullopt;  // PowerShell would end the string
      // Steps over the first quote of the pair; the step below passes the second. In "O''Brien"
      // the quote at 1 moves i to 2, one quote is appended, and i goes on to 3, giving "O'Brien".
      i += width;
    }
    path += piece;
    i += width;
  }
  return path;
}

// "installed" or "error: " and the text, for readable comparisons.
std::string outcome(const std::expected<std::string, std::string>& result) {
  return result ? *result : "error: " + result.error();
}

std::string error(std::string_view text) { return "error: " + std::string(text); }

// Runs the real installation against two servers, one for the pointer and one for the installer
// files, with a launch function in place of PowerShell. Nothing is served at /amds.json until a
// test does so, so by default the pointer request fails and the fallback address is used.
class DriverInstall : public ::testing::Test {
 protected:
  std::string install() { return outcome(download_and_install_apple_driver(settings_)); }

  void SetUp() override {
    // The bytes repeat every 251 positions, and 65,536 is not a multiple of 251, so a lost or
    // swapped piece of the download changes the content. The largest product, 299,999 * 7919 =
    // 2,375,692,081, fits 32 unsigned bits but not a signed int.
    for (std::uint32_t i = 0; i < 300'000; ++i) installer_ += static_cast<char>((i * 7919u) % 251u);
    digest_ = util::sha256_hex(installer_);
    downloads_.serve("/fallback.msi", pieces(installer_));
    downloads_.serve("/pointed.msi", pieces(installer_));
    settings_.pointer_url = pointers_.url("/amds.json");
    settings_.fallback_installer_url = downloads_.url("/fallback.msi");
    settings_.fallback_installer_sha256 = digest_;
    settings_.temp_folder = temp_.path();
    // The function captures this and reads exit_code_ when it is called, so a test may change the
    // code between installs. The call is recorded before its arguments are checked, so a malformed
    // launch still counts in launches_.
    settings_.launch = [this](const std::vector<std::string>& argv) -> std::expected<int, std::string> {
      launches_.push_back(argv);
      if (argv.size() != 5) return std::unexpected(std::string("wrong argument count"));
      const auto path = installer_path_of(argv[4]);
      if (!path) return std::unexpected("the script does not hold a quoted path: " + argv[4]);
      // The file has to be read during the launch, because the installation deletes it once the
      // installer has returned.
      installer_seen_ = read_file(*path);
      return exit_code_;
    };
  }

  // Splits a body into pieces of 64 KiB. The 300,000 bytes become four full pieces and one of
  // 37,856, so the download has to join several writes.
  static StandInResponse pieces(const std::string& body) {
    StandInResponse response;
    for (std::size_t at = 0; at < body.size(); at += 64 * 1024) response.pieces.push_back(body.substr(at, 64 * 1024));
    return response;
  }

  // The values go into the JSON without escaping, so neither may hold a quote, a backslash or a
  // line break.
  void point_to(const std::string& path, const std::string& sha256) {
    pointers_.serve("/amds.json",
                    StandInResponse::body(R"({"url":")" + downloads_.url(path) + R"(","sha256":")" + sha256 + "\"}"));
  }

  std::vector<std::string> downloaded_paths() const {
    std::vector<std::string> paths;
    for (const auto& request : downloads_.requests()) paths.push_back(request.path);
    return paths;
  }

  // The name is the same for each run in a folder, which is how a file left by one attempt meets
  // the next.
  fs::path installer_file() const { return temp_.path() / driver_installer_file_name; }

  LoopbackServer pointers_;
  LoopbackServer downloads_;
  vlm::testing::TempTree temp_{"vlm-driver"};
  std::string installer_;
  std::string digest_;
  DriverInstallSettings settings_;
  std::vector<std::vector<std::string>> launches_;
  // Stays empty until a launch has found a path in its script. That tells "the installer was not
  // started" apart from "it saw an empty file".
  std::optional<std::string> installer_seen_;
  int exit_code_ = 0;
};

TEST(DriverPointer, ParsesTheTwoTextMembersAndRefusesAnyOtherShape) {
  // The raw literal passes \n to the parser as a JSON escape, so the digest ends in a real line
  // break. The space and line break after the closing brace are allowed, unlike the stray x in the
  // refused list below.
  const auto parsed = parse_driver_pointer(R"({"version":3,"url":"https://x/a.msi","sha256":" AB\n"} )"
                                           "\n");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->url, "https://x/a.msi");
  EXPECT_EQ(parsed->sha256, " AB\n");  // kept as received; the digest check trims it

  // A repeated url is refused too, so neither of the two addresses wins, and a member of the wrong
  // type counts as badly as a missing one.
  for (const std::string_view refused : {
           "not json",
           R"({"url":"https://x","sha256":"ab"} x)",
           R"({"url":"https://x"})",
           R"({"sha256":"ab"})",
           R"({"url":"https://x","url":"https://y","sha256":"ab"})",
           R"({"url":7,"sha256":"ab"})",
           R"({"url":"https://x","sha256":null})",
           R"([{"url":"https://x","sha256":"ab"}])",
           "",
       }) {
    EXPECT_FALSE(parse_driver_pointer(refused)) << refused;
  }
}

TEST(DriverScript, DoublesEverySingleQuotePowerShellKnowsAndNothingElse) {
  // The whole script is compared because its exit codes matter: the catch branch ends in 1223,
  // which the installation reports as canceled at the permission prompt.
  EXPECT_EQ(driver_install_script("C:\\Users\\O'Brien\\Temp\\x.msi"),
            "try { $p = Start-Process msiexec.exe -ArgumentList '/i','\"C:\\Users\\O''Brien\\Temp\\x.msi\"','/qn',"
            "'/norestart' -Verb RunAs -Wait -PassThru -ErrorAction Stop; exit $p.ExitCode } catch { exit 1223 }");
  // The curly double quote U+201C and the double low line U+2017 lie right beside the four curly
  // single quotes in Unicode. They must stay undoubled, or the path would change.
  const std::string script = driver_install_script("a\u2018b\u2019c\u201Ad\u201Be\u201Cf\u2017g");
  EXPECT_NE(script.find("'\"a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be\u201Cf\u2017g\"'"), std::string::npos)
      << script;
}

TEST_F(DriverInstall, PointersThatCannotBeUsedFallBackSilently) {
  // Far below the three seconds the slow pointer waits, so that row ends by the limit while the
  // quick ones have time to answer.
  settings_.pointer_time_limit = std::chrono::milliseconds(300);
  struct Row {
    const char* what;
    StandInResponse pointer;
  };
  // This pointer is valid and leads to a good file. If the time limit were ignored, the download
  // would go to /pointed.msi and the row would fail.
  auto slow =
      StandInResponse::body(R"({"url":")" + downloads_.url("/pointed.msi") + R"(","sha256":")" + digest_ + "\"}");
  slow.head_delay = std::chrono::seconds(3);
  // The 503 body has both members in the right shape, so it is the status that rules it out. In
  // the blank digest row the \n is a JSON escape, which leaves nothing once trimmed.
  const Row rows[] = {
      {"404", StandInResponse::body("{}", 404, "Not Found")},
      {"503", StandInResponse::body(R"({"url":"x","sha256":"y"})", 503, "Service Unavailable")},
      {"not JSON", StandInResponse::body("<html>moved</html>")},
      {"blank url", StandInResponse::body(R"({"url":"  ","sha256":")" + digest_ + "\"}")},
      {"blank digest", StandInResponse::body(R"({"url":")" + downloads_.url("/pointed.msi") + R"(","sha256":"\n"})")},
      {"slower than the limit", slow},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    pointers_.serve("/amds.json", row.pointer);
    // The server's request list grows over the rows, so the count before the install shows that
    // exactly one download was added, with no try at the pointer's address first.
    const std::size_t before = downloads_.requests().size();
    EXPECT_EQ(install(), "installed");
    const auto paths = downloaded_paths();
    ASSERT_EQ(paths.size(), before + 1);
    EXPECT_EQ(paths.back(), "/fallback.msi");
    EXPECT_EQ(installer_seen_, installer_);
    EXPECT_FALSE(fs::exists(installer_file()));
  }
  // The pointer server itself went unreachable: the fallback still serves.
  settings_.pointer_url = "http://127.0.0.1:1/amds.json";
  EXPECT_EQ(install(), "installed");
  EXPECT_EQ(downloaded_paths().back(), "/fallback.msi");
}

TEST_F(DriverInstall, AUsablePointerIsUsedAsReceived) {
  // Extra members, and a digest in capitals with a line break after it.
  std::string upper = digest_;
  // The digest's letters are raised to capitals, so the checksum comparison has to ignore case as
  // well as the trailing line break.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  pointers_.serve("/amds.json", StandInResponse::body(R"({"note":"x","url":")" + downloads_.url("/pointed.msi") +
                                                      R"(","sha256":")" + upper + R"(\n","size":1})"));
  EXPECT_EQ(install(), "installed");
  EXPECT_EQ(downloaded_paths(), std::vector<std::string>{"/pointed.msi"});
  ASSERT_EQ(launches_.size(), 1u);
  // The last argument is the script, left out here and compared by itself below.
  EXPECT_EQ(std::vector<std::string>(launches_[0].begin(), launches_[0].end() - 1),
            (std::vector<std::string>{"powershell.exe", "-NoProfile", "-NonInteractive", "-Command"}));
  EXPECT_EQ(launches_[0][4], driver_install_script(installer_file().string()));

  // A digest that is not one (too short) is still the pointer's: the download ends in the checksum text.
  point_to("/pointed.msi", digest_.substr(0, 10));
  EXPECT_EQ(install(), error(mismatch));
  EXPECT_EQ(downloaded_paths().back(), "/pointed.msi");
  EXPECT_FALSE(fs::exists(installer_file()));
  // Still the one launch from the first install: a file that fails its checksum is not run.
  EXPECT_EQ(launches_.size(), 1u);
}

TEST_F(DriverInstall, DownloadFailuresAndWhatTheyLeaveBehind) {
  // Announces 300,000 bytes, sends 100,000 and closes the connection. The missing bytes must be
  // reported as an interruption, not as a wrong checksum.
  StandInResponse cut = pieces(installer_.substr(0, 100'000));
  cut.framing = StandInResponse::Framing::close;
  cut.headers = {{"Content-Length", std::to_string(installer_.size())}};
  // The redirect leads to a file that would pass the checksum, so a followed redirect would
  // install instead of failing. The loop over the requests further down confirms that the target
  // was not asked for.
  StandInResponse to_http;
  to_http.status = 302;
  to_http.reason = "Found";
  to_http.headers = {{"Location", downloads_.url("/pointed.msi")}};
  downloads_.serve("/cut.msi", cut);
  downloads_.serve("/to-http.msi", to_http);
  downloads_.serve("/empty.msi", StandInResponse::body(""));

  struct Row {
    const char* what;
    std::string url;
    std::string result;
    bool file_left;
  };
  // The 599 row shows that the phrase comes from the code and not from the server, which sends
  // "Whatever". The empty body downloads without error but has another digest, so it ends in the
  // checksum text with the file removed.
  const Row rows[] = {
      {"404", downloads_.url("/missing.msi"),
       "Apple's download server answered 404 Not Found. Try again later, or install iTunes from Apple's website (it "
       "includes the same Apple USB driver).",
       false},
      {"a code without a phrase", downloads_.url("/gone.msi"),
       "Apple's download server answered 599 <unknown status code>. Try again later, or install iTunes from Apple's "
       "website (it includes the same Apple USB driver).",
       false},
      {"no server", "http://127.0.0.1:1/fallback.msi", std::string(unreachable), false},
      {"a redirect to plain HTTP", downloads_.url("/to-http.msi"), std::string(unreachable), false},
      {"plain HTTP elsewhere", "http://192.0.2.1/fallback.msi", std::string(unreachable), false},
      {"no address", "", std::string(unreachable), false},
      {"the body breaks off", downloads_.url("/cut.msi"), "The download was interrupted. Try again.", true},
      {"an empty body", downloads_.url("/empty.msi"), std::string(mismatch), false},
  };
  downloads_.serve("/gone.msi", StandInResponse::body("", 599, "Whatever"));
  // Without a pointer address the installation goes straight to the fallback, so each row's URL
  // alone decides the result.
  settings_.pointer_url.clear();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The interrupted download leaves its part on disk; removing it keeps that file from being
    // counted against the following row.
    fs::remove(installer_file());
    settings_.fallback_installer_url = row.url;
    EXPECT_EQ(install(), error(row.result));
    EXPECT_EQ(fs::exists(installer_file()), row.file_left);
  }
  EXPECT_TRUE(launches_.empty());
  for (const auto& request : downloads_.requests()) EXPECT_NE(request.path, "/pointed.msi");

  // A wrong digest removes the downloaded file.
  settings_.fallback_installer_url = downloads_.url("/fallback.msi");
  // A well-formed digest of other content, so the download itself succeeds and the comparison is
  // what fails.
  settings_.fallback_installer_sha256 = util::sha256_hex("another file");
  EXPECT_EQ(install(), error(mismatch));
  EXPECT_FALSE(fs::exists(installer_file()));
  EXPECT_TRUE(launches_.empty());
}

TEST_F(DriverInstall, TheFileIsWrittenAnewAndNeverThroughALink) {
  // A stale, longer file of an earlier run is emptied first.
  {
    std::ofstream stale(installer_file(), std::ios::binary);
    // Written over without being emptied, the file would keep the last 5000 x characters and the
    // installer would see more than was downloaded.
    stale << std::string(installer_.size() + 5000, 'x');
  }
  EXPECT_EQ(install(), "installed");
  EXPECT_EQ(installer_seen_, installer_);

  const fs::path target = temp_.path() / "precious";
  { std::ofstream(target) << "keep me"; }
  // The link sits exactly where the installer is to be written. Opening it has to fail, since
  // following it would overwrite the target with the download.
  fs::create_symlink(target, installer_file());
  EXPECT_EQ(install(), error("Couldn't write the installer to disk: Too many levels of symbolic links (os error 40)"));
  EXPECT_EQ(read_file(target), "keep me");
  fs::remove(installer_file());

  settings_.temp_folder = temp_.path() / "missing";
  // The temp folder is not created on demand; a missing one ends the installation with the
  // system's error text.
  EXPECT_EQ(install(), error("Couldn't write the installer to disk: No such file or directory (os error 2)"));
}

TEST_F(DriverInstall, TheInstallersExitCodeDecides) {
  // 3010 counts as installed just like 0. Of the failures, 1223 has a text of its own, and the
  // others shown share one that names the code, negative values included.
  const std::pair<int, std::string> rows[] = {
      {0, "installed"},
      {3010, "installed"},
      {1223, error("Installation was canceled at the Windows permission prompt.")},
      {1603, error(failed_1603)},
      {-1, error("The driver installer failed (msiexec exit -1). You can install iTunes from Apple's website instead — "
                 "it includes the same Apple USB driver.")},
  };
  for (const auto& [code, result] : rows) {
    SCOPED_TRACE(code);
    exit_code_ = code;
    // Without the reset, a row whose installer was not started could pass on the bytes seen in the
    // row before.
    installer_seen_.reset();
    EXPECT_EQ(install(), result);
    EXPECT_EQ(installer_seen_, installer_);  // the file was whole when the installer ran
    // The file goes whatever code the installer returned. It stays only in the case below, where
    // the launch itself failed.
    EXPECT_FALSE(fs::exists(installer_file()));
  }

  // PowerShell that cannot be started leaves the file for the next attempt.
  settings_.launch = [](const std::vector<std::string>&) -> std::expected<int, std::string> {
    return std::unexpected(std::string("No such file or directory (os error 2)"));
  };
  EXPECT_EQ(install(), error("Couldn't run the installer: No such file or directory (os error 2)"));
  EXPECT_EQ(read_file(installer_file()), installer_);
}

TEST_F(DriverInstall, APathWithApostrophesReachesTheInstallerUnchanged) {
  const fs::path folder = temp_.path() / "C O'Brien \u2019s temp";
  fs::create_directories(folder);
  settings_.temp_folder = folder;
  EXPECT_EQ(install(), "installed");
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(installer_path_of(launches_[0][4]), (folder / driver_installer_file_name).string());
  EXPECT_EQ(installer_seen_, installer_);
}

// A TCP port on 127.0.0.1 that nothing listens on.
std::string closed_address() { return "127.0.0.1:" + std::to_string(vlm::testing::unused_loopback_port()); }

TEST_F(DriverInstall, EnsureAsksForTheDriverFirst) {
  // Points to a closed port so that a usbmuxd running on the test machine is not taken for the
  // device's support.
  vlm::testing::ScopedEnv service("USBMUXD_SOCKET_ADDRESS", closed_address());
  const fs::path usbmuxd = temp_.path() / "usbmuxd";
  { std::ofstream(usbmuxd) << "#!/bin/sh\n"; }
  fs::permissions(usbmuxd, fs::perms::owner_all);

  // Present: "already", and no request goes out.
  EXPECT_EQ(outcome(ensure_apple_driver(settings_, DeviceSupportOptions{.installed_at = {usbmuxd}})), "already");
  EXPECT_TRUE(pointers_.requests().empty());
  EXPECT_TRUE(downloads_.requests().empty());

  const DeviceSupportOptions absent{.installed_at = {}};
  // An empty installed_at still leaves the search path to be looked at, so a machine with usbmuxd
  // there cannot show the absent case. The checks for the present case have already run by then.
  if (apple_device_support_present(absent)) GTEST_SKIP() << "usbmuxd is on this machine's search path";
  // Absent, and a build with nowhere to download from: what to install instead, still without a request.
  EXPECT_EQ(outcome(ensure_apple_driver(built_in_driver_install_settings(), absent)), error(linux_text));
  EXPECT_TRUE(downloads_.requests().empty());
  // Absent with download addresses: the installation runs.
  EXPECT_EQ(outcome(ensure_apple_driver(settings_, absent)), "installed");
  EXPECT_EQ(downloaded_paths(), std::vector<std::string>{"/fallback.msi"});
}

}  // namespace
}  // namespace vlm::device
