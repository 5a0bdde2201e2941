// A backup whose metadata files were crafted to hurt the reader, through the real dispatcher in
// vlm-invoke: every command answers promptly, with an error where the file is needed, and the
// process never crashes or hangs. Labelled unit, so the sanitizer build runs it.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "backup/plist.hpp"
#include "backup_test_support.hpp"
#include "support/invoke_session.hpp"
#include "util/json.hpp"

namespace vlm::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BinaryPlistWriter;

const std::string udid(testing::sample_udid);

struct Hostile {
  const char* name;
  void (*plant)(const fs::path& file);
};

void write_bytes(const fs::path& file, const testing::Bytes& bytes) {
  fs::remove(file);
  testing::write_all(file, testing::text_of(bytes));
}

const Hostile hostile_files[] = {
    {"a string holding NUL",
     [](const fs::path& file) {
       BinaryPlistWriter writer;
       const auto version_key = writer.ascii("Product Version");
       const auto version = writer.utf16(std::u16string(u"9\u0000", 2));
       const auto encrypted_key = writer.ascii("IsEncrypted");
       const auto encrypted = writer.ascii(std::string("\0", 1));
       write_bytes(file, writer.write(writer.dict({{version_key, version}, {encrypted_key, encrypted}})));
     }},
    {"200,000 nested arrays",
     [](const fs::path& file) {
       fs::remove(file);
       testing::write_all(file, testing::nested_xml_arrays(200'000));
     }},
    {"a link to /dev/zero",
     [](const fs::path& file) {
       fs::remove(file);
       fs::create_symlink("/dev/zero", file);
     }},
    {"a FIFO",
     [](const fs::path& file) {
       fs::remove(file);
       ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
     }},
    {"a 1 GiB sparse file",
     [](const fs::path& file) {
       fs::remove(file);
       { std::ofstream create(file); }
       fs::resize_file(file, std::uintmax_t{1} << 30);
     }},
};

std::string request(const std::string& command, const Json& args) {
  Json line = Json::object();
  line["cmd"] = command;
  line["args"] = args;
  return util::to_compact_json(line) + "\n";
}

class HostileFiles : public ::testing::Test {
 protected:
  // Runs the commands that read the backup's metadata in one vlm-invoke; one answer per command.
  std::vector<Json> run_commands() {
    const std::vector<std::string> commands = {"backup_needs_password", "inspect_backup", "list_chats", "backup_stats",
                                               "search_messages"};
    std::string input;
    for (const auto& command : commands) {
      Json args = {{"udid", udid}};
      if (command == "search_messages") args["query"] = "hello";
      input += request(command, args);
    }
    const auto run = vlm::testing::invoke_lines(VLM_INVOKE, sandbox_.root(), input, {.timeout = 60s});
    if (!run) throw std::runtime_error("vlm-invoke did not finish: " + run.error().message);
    EXPECT_TRUE(run->exit.exit_code.has_value()) << "vlm-invoke ended by signal " << run->exit.signal << "\n"
                                                 << run->exit.standard_error;
    std::vector<Json> answers;
    for (auto& answer : run->answers) {
      if (answer.contains("ok")) answers.push_back(std::move(answer));
    }
    EXPECT_EQ(answers.size(), commands.size()) << run->exit.standard_output << run->exit.standard_error;
    return answers;
  }

  testing::Sandbox sandbox_;
};

TEST_F(HostileFiles, EveryCommandAnswersPromptlyWithoutACrash) {
  for (const char* metadata : {"Manifest.plist", "Info.plist"}) {
    for (const auto& hostile : hostile_files) {
      SCOPED_TRACE(std::string(metadata) + " is " + hostile.name);
      fs::remove_all(sandbox_.live_dir(udid));
      auto written = testing::sample_backup(udid).write(sandbox_.live_dir(udid));
      ASSERT_TRUE(written) << written.error();
      hostile.plant(sandbox_.live_dir(udid) / metadata);

      const auto started = std::chrono::steady_clock::now();
      const auto answers = run_commands();
      EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
      // Manifest.plist is needed to open the backup; a NUL string in it is merely no value.
      const bool unreadable =
          std::string_view(metadata) == "Manifest.plist" && std::string_view(hostile.name) != "a string holding NUL";
      for (const auto& answer : answers) {
        if (unreadable) {
          EXPECT_EQ(answer["ok"], false) << answer.dump();
        } else {
          // Info.plist only tells the iOS version, which the readers can do without.
          EXPECT_TRUE(answer["ok"].is_boolean()) << answer.dump();
        }
      }
    }
  }
}

}  // namespace
}  // namespace vlm::backup
