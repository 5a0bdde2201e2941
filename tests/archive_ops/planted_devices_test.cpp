// A prepared drive mounted without nodev holds device nodes (and pipes) where the application reads
// or locks: at the device's lock name, as a stray folder's archive.json and as an archive's
// checksums.json. Through the real dispatcher in vlm-invoke, run under strace, each is refused with
// a sentence and none is ever opened: not read-write as a lock, not for reading, not even to look.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <functional>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "archive/device_busy.hpp"
#include "archive_ops/create_archive.hpp"
#include "archive_ops_support.hpp"
#include "support/invoke_session.hpp"

namespace vlm::archive {
namespace {

using namespace archive::testing;
using namespace std::chrono_literals;

constexpr std::string_view old_timestamp = "2024-01-01_000000";
const std::string old_id = std::string(udid) + "@" + std::string(old_timestamp);

struct Node {
  const char* what;
  std::function<int(const fs::path&)> make;  // 0 or errno
};

// A character device as /dev/null is (1,3): opening it would reach its driver. A FIFO: opening it
// for reading without O_NONBLOCK would wait for a writer for ever.
const Node nodes[] = {
    {"a character device",
     [](const fs::path& at) { return ::mknod(at.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0 ? 0 : errno; }},
    {"a FIFO", [](const fs::path& at) { return ::mkfifo(at.c_str(), 0666) == 0 ? 0 : errno; }},
};

class PlantedDevices : public ::testing::Test {
 protected:
  PlantedDevices() : written_(write_live_backup(sandbox_, Encryption::plain)) {
    ArchiveBuildHooks hooks;
    hooks.timestamp = [] { return std::string(old_timestamp); };
    auto made = create_archive(written_.dir, device_archives(), udid, std::nullopt, hooks);
    EXPECT_TRUE(made) << made.error();
  }

  fs::path root() const { return sandbox_.storage_root(); }
  fs::path device_archives() const { return root() / "archives" / std::string(udid); }

  // The requests in one vlm-invoke under `strace -f`, which records every open, openat and openat2
  // of it and its children; the answers, and the trace's lines.
  std::pair<std::vector<Json>, std::vector<std::string>> run_traced(
      const std::vector<std::pair<std::string, Json>>& requests) {
    const fs::path trace = sandbox_.root() / "opens.trace";
    const fs::path wrapper = sandbox_.root() / "traced-invoke";
    fs::remove(trace);
    // The leak checker of a sanitized build cannot run under ptrace; the rest of the sanitizers can.
    vlm::testing::write_file(wrapper,
                             fmt::format("#!/bin/sh\n"
                                         "export ASAN_OPTIONS=\"${{ASAN_OPTIONS:+$ASAN_OPTIONS:}}detect_leaks=0\"\n"
                                         "exec strace -f -qq -y -e trace=open,openat,openat2 -o '{}' '{}' \"$@\"\n",
                                         trace.string(), VLM_INVOKE));
    fs::permissions(wrapper, fs::perms::owner_all);
    auto run =
        vlm::testing::invoke_lines(wrapper, sandbox_.root(), vlm::testing::request_lines(requests), {.timeout = 180s});
    EXPECT_TRUE(run && run->exit.exit_code == 0) << (run ? run->exit.standard_error : run.error().message);
    std::vector<std::string> lines;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_FALSE(lines.empty()) << "strace recorded nothing";
    return {run ? run->answers : std::vector<Json>{}, lines};
  }

  const ArchiveSandbox sandbox_;
  const fixtures::WrittenBackup written_;
};

// Every traced open of `path`: by its whole path, or by its name in a folder descriptor of its
// folder (strace -y shows a descriptor's path as 3</the/folder>).
std::vector<std::string> opens_of(const std::vector<std::string>& trace, const fs::path& path) {
  std::vector<std::string> found;
  const std::string whole = fmt::format("\"{}\"", path.string());
  const std::string beneath = fmt::format("<{}>, \"{}\"", path.parent_path().string(), path.filename().string());
  for (const auto& line : trace) {
    if (line.find(whole) != std::string::npos || line.find(beneath) != std::string::npos) found.push_back(line);
  }
  return found;
}

TEST_F(PlantedDevices, ANodeAtTheLockNameOrAsARecordIsRefusedAndNeverOpened) {
  const fs::path lock = root() / device_lock_name(udid);
  const fs::path stray = device_archives() / "copy-of-an-archive";
  const fs::path stray_record = stray / "archive.json";
  const fs::path checksums = device_archives() / old_timestamp / "checksums.json";
  for (const auto& node : nodes) {
    SCOPED_TRACE(node.what);
    for (const fs::path& at : {lock, stray_record, checksums}) fs::remove(at);
    fs::create_directories(stray);
    for (const fs::path& at : {lock, stray_record, checksums}) {
      const int made = node.make(at);
      if (made == EPERM) GTEST_SKIP() << "no right to make " << node.what << " here";
      ASSERT_EQ(made, 0) << at;
    }
    const auto [answers, trace] = run_traced({
        {"delete_archive", Json{{"id", old_id}}},
        {"archive_backup", Json{{"udid", udid}}},
        {"list_archives", Json::object()},
        {"list_stray_archives", Json::object()},
        {"verify_archive", Json{{"id", old_id}}},
    });
    ASSERT_EQ(answers.size(), 5u);
    const std::string lock_refusal =
        fmt::format("Refusing {}: it is {}, not a lock file of yours. Remove it and try again.", lock.string(),
                    std::string_view(node.what) == "a FIFO" ? "a pipe" : "not a regular file");
    EXPECT_EQ(answers[0]["error"], lock_refusal) << answers[0].dump();
    EXPECT_EQ(answers[1]["error"], lock_refusal) << answers[1].dump();
    // The archive is listed, the node is no record of a stray, and the archive is not whole.
    ASSERT_TRUE(answers[2]["ok"].get<bool>()) << answers[2].dump();
    ASSERT_EQ(answers[2]["value"].size(), 1u);
    EXPECT_EQ(answers[2]["value"][0]["id"], old_id);
    EXPECT_EQ(answers[3]["value"], Json::array()) << answers[3].dump();
    EXPECT_EQ(answers[4]["error"], "Couldn't read checksums.json: not a regular file") << answers[4].dump();
    EXPECT_TRUE(fs::exists(fs::symlink_status(written_.dir / "Manifest.db")));

    // What the trace must show: opens at all (the folders and the backup are read), none of a node.
    EXPECT_FALSE(opens_of(trace, device_archives() / old_timestamp / "archive.json").empty())
        << "the trace shows no open of the archive's own record";
    for (const fs::path& at : {lock, stray_record, checksums}) {
      EXPECT_EQ(opens_of(trace, at), std::vector<std::string>{}) << at << " was opened";
    }
  }
}

}  // namespace
}  // namespace vlm::archive
