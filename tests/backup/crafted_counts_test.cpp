// Counts and sizes a backup's author writes into its metadata to make the reader work without
// bound, through the real dispatcher in vlm-invoke: each is refused with a clear error, within a
// bound of time and memory, and the victim's backup is left byte for byte as it was. The sanitizer
// run takes it by name (scripts/test).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "backup/keybag.hpp"
#include "backup_test_support.hpp"
#include "util/json.hpp"

namespace vlm::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BinaryPlistWriter;

const std::string udid(testing::sample_udid);
const std::string password(testing::sample_password);

struct Run {
  std::vector<Json> answers;
  std::chrono::steady_clock::duration took{};
  std::uint64_t peak_bytes = 0;  // the process's largest resident size
};

std::string request(const std::string& command, const Json& args) {
  Json line = Json::object();
  line["cmd"] = command;
  line["args"] = args;
  return util::to_compact_json(line) + "\n";
}

// One vlm-invoke over the commands, its peak memory taken from the kernel's account of it.
Run invoke(const fs::path& work, const std::string& input) {
  const fs::path input_file = work / "invoke-input";
  const fs::path output_file = work / "invoke-output";
  testing::write_all(input_file, input);
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const int in = ::open(input_file.c_str(), O_RDONLY);
    const int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0) ::_exit(127);
    ::execl(VLM_INVOKE, VLM_INVOKE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  EXPECT_EQ(::wait4(child, &status, 0, &usage), child);
  Run run;
  run.took = std::chrono::steady_clock::now() - started;
  run.peak_bytes = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
  EXPECT_TRUE(WIFEXITED(status)) << "vlm-invoke ended by a signal";
  std::ifstream output(output_file);
  for (std::string line; std::getline(output, line);) {
    auto parsed = util::parse_json(line);
    if (parsed && parsed->contains("ok")) run.answers.push_back(std::move(*parsed));
  }
  return run;
}

std::map<std::string, std::string> contents_of(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), folder).string()] = testing::text_of(testing::read_all(entry.path()));
  }
  return files;
}

// Replaces the value of a keybag's 4-byte integer record in a binary Manifest.plist, where the
// keybag's bytes stand as they are.
void set_keybag_count(const fs::path& manifest, std::string_view tag, std::uint32_t value) {
  std::string bytes = testing::text_of(testing::read_all(manifest));
  const std::string record = std::string(tag) + std::string("\0\0\0\x04", 4);
  const auto at = bytes.find(record);
  ASSERT_NE(at, std::string::npos) << tag;
  for (int i = 0; i < 4; ++i) bytes[at + record.size() + i] = static_cast<char>(value >> (24 - 8 * i));
  testing::write_all(manifest, bytes);
}

class CraftedCounts : public ::testing::Test {
 protected:
  fs::path backup() const { return sandbox_.live_dir(udid); }
  testing::Sandbox sandbox_;
};

TEST_F(CraftedCounts, KeybagIterationCountsFarAboveAPhonesAreRefusedBeforeDeriving) {
  struct Case {
    const char* name;
    std::uint32_t iterations;         // ITER
    std::uint32_t sha256_iterations;  // DPIC
    std::string error;
  };
  const Case cases[] = {
      {"ITER 2^32 - 1", 4'294'967'295u, 10,
       "keybag: ITER 4294967295 is beyond any phone's iteration count (at most 1000000)"},
      {"ITER one past the bound", max_sha1_iterations + 1, 10,
       "keybag: ITER 1000001 is beyond any phone's iteration count (at most 1000000)"},
      {"DPIC 2^32 - 1", 10, 4'294'967'295u,
       "keybag: DPIC 4294967295 is beyond any phone's iteration count (at most 50000000)"},
      {"DPIC 100 million", 10, 100'000'000,
       "keybag: DPIC 100000000 is beyond any phone's iteration count (at most 50000000)"},
      {"DPIC one past the bound", 10, max_sha256_iterations + 1,
       "keybag: DPIC 50000001 is beyond any phone's iteration count (at most 50000000)"},
      // At the bound the keybag is derived as written: with counts other than the ones the keys
      // were wrapped under, the password then reads as wrong.
      {"ITER at the bound", max_sha1_iterations, 10, "Wrong backup password."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(backup());
    auto builder = testing::sample_backup(udid);
    builder.encrypted(password).plist_format(fixtures::PlistFormat::binary);
    auto written = builder.write(backup());
    ASSERT_TRUE(written) << written.error();
    set_keybag_count(backup() / "Manifest.plist", "ITER", c.iterations);
    set_keybag_count(backup() / "Manifest.plist", "DPIC", c.sha256_iterations);
    const auto before = contents_of(backup());

    const auto run = invoke(sandbox_.root(), request("unlock_backup", {{"udid", udid}, {"password", password}}) +
                                                 request("backup_needs_password", {{"udid", udid}}));
    ASSERT_EQ(run.answers.size(), 2u);
    EXPECT_EQ(run.answers[0].dump(), Json({{"ok", false}, {"error", c.error}}).dump());
    EXPECT_EQ(run.answers[1].dump(), Json({{"ok", true}, {"value", true}}).dump()) << "still locked";
    // 2^32 - 1 rounds took about 8 minutes; a refusal costs nothing.
    EXPECT_LT(run.took, 20s);
    EXPECT_EQ(contents_of(backup()), before);
  }
}

TEST_F(CraftedCounts, AManifestThatBuildsFarPastItsSizeIsRefused) {
  // One 128-byte string referenced 1,999,000 times, about 474 MiB once built; 8 MB on disk with
  // this writer's 4-byte references (2 MB with 1-byte ones).
  BinaryPlistWriter writer;
  const auto shared = writer.ascii(std::string(128, 's'));
  const auto list = writer.array(std::vector<std::uint32_t>(1'999'000, shared));
  const auto key = writer.ascii("Applications");
  const auto bomb = writer.write(writer.dict({{key, list}}));
  ASSERT_LT(bomb.size(), 8'100'000u);

  auto written = testing::sample_backup(udid).write(backup());
  ASSERT_TRUE(written) << written.error();
  fs::remove(backup() / "Manifest.plist");
  testing::write_all(backup() / "Manifest.plist", testing::text_of(bomb));
  const auto before = contents_of(backup());

  std::string input;
  for (const char* command : {"backup_needs_password", "inspect_backup", "list_chats"}) {
    input += request(command, {{"udid", udid}});
  }
  const auto run = invoke(sandbox_.root(), input);
  ASSERT_EQ(run.answers.size(), 3u);
  for (const auto& answer : run.answers) {
    EXPECT_EQ(answer["ok"], false) << answer.dump();
    EXPECT_NE(answer.value("error", "").find("the property list expands too large"), std::string::npos)
        << answer.dump();
  }
  EXPECT_LT(run.took, 20s);
  // The file itself is read (2 MB) and walked; nothing near its built size is ever held.
  EXPECT_LT(run.peak_bytes, std::uint64_t{200} << 20) << run.peak_bytes;
  EXPECT_EQ(contents_of(backup()), before);
}

}  // namespace
}  // namespace vlm::backup
