// The run modes end to end: the real executable started as a child process.

#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "device/engine.hpp"
#include "platform/process.hpp"
#include "support/temp_tree.hpp"
#include "util/atomic_file.hpp"

namespace vlm::app {
namespace {

namespace fs = std::filesystem;

// The stand-in tool's answer to "version", as a scenario file in `folder`.
std::string version_scenario(const fs::path& folder, const std::string& step) {
  // Hashing the answer into the name gives different answers different files, so the fixture's
  // default scenario is not overwritten by a case's own.
  const fs::path file = folder / ("version-" + std::to_string(std::hash<std::string>{}(step)) + ".json");
  // The step is pasted in as it is, so it must be a complete JSON object: `{}` gives a list
  // holding one empty answer. The stream closes at the end of the statement, before a child can
  // read the file.
  std::ofstream(file) << R"({"commands": {"version": [)" << step << "]}}";
  return file.string();
}

class RunModeTest : public ::testing::Test {
 protected:
  platform::ProcessExit run(std::vector<std::string> arguments,
                            std::vector<std::pair<std::string, std::string>> env = {}) {
    arguments.insert(arguments.begin(), VLM_EXECUTABLE);
    platform::ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    options.environment = {{"TMPDIR", temp.string()},
                           {"VELMARINTH_PMD3", VLM_STAND_IN_TOOL},
                           {"HOME", temp.string()},
                           {"PMD3_SCENARIO", version_scenario(temp, R"({"stdout": "  4.14.6  \n"})")}};
    // An override is appended after the default of the same name, so PMD3_SCENARIO can occur twice
    // in the list. The cases rely on the later pair winning.
    for (auto& item : env) options.environment.push_back(item);
    auto result = platform::run_process(arguments, options);
    EXPECT_TRUE(result.has_value());
    // A function that returns a value cannot use ASSERT, so a failed start is recorded above and
    // the test goes on with a default result.
    return result ? *result : platform::ProcessExit{};
  }

  // The child gets `temp` as its TMPDIR, which is where it puts the report.
  std::string report_path() const { return (temp / "velmarinth-pmd3-selftest.txt").string(); }

  // Declared before `temp`, which takes its path from it.
  vlm::testing::TempTree tree_{"vlm-run-mode"};
  fs::path temp = tree_.path();
};

TEST_F(RunModeTest, SelfTestReportsTheToolVersion) {
  const auto exit = run({"--pmd3-selftest"});
  EXPECT_EQ(exit.exit_code, 0);
  // The tool prints the version with blanks and a newline around it; the report is expected to
  // hold it trimmed.
  const std::string report = "pmd3 self-test\nresolution: [resolved='" + std::string(VLM_STAND_IN_TOOL) +
                             "' exists=true resource_dir=unset]\nresult: OK: pymobiledevice3 version => 4.14.6\n";
  EXPECT_EQ(exit.standard_output, report + "(written to " + report_path() + ")\n");
  // The file ends before the "written to" line, which goes to standard output alone.
  EXPECT_EQ(*util::read_file(report_path()), report);
}

TEST_F(RunModeTest, SelfTestOutcomesOfTheTool) {
  // Standard error stands in when standard output is empty, and a tool that says nothing still
  // counts as working. A tool that exits with 2 makes the program itself exit with 1.
  const std::tuple<const char*, int, const char*> cases[] = {
      {R"({"stderr": "4.14.6 (on stderr)\n"})", 0, "result: OK: pymobiledevice3 version => 4.14.6 (on stderr)\n"},
      {"{}", 0, "result: OK: pymobiledevice3 version => \n"},
      {R"({"stderr": "usage: pymobiledevice3 [OPTIONS] COMMAND\n", "exit": 2})", 1,
       "result: FAILED - ran but exited 2: usage: pymobiledevice3 [OPTIONS] COMMAND\n"},
  };
  for (const auto& [mode, code, line] : cases) {
    const auto exit = run({"--pmd3-selftest"}, {{"PMD3_SCENARIO", version_scenario(temp, mode)}});
    EXPECT_EQ(exit.exit_code, code) << mode;
    EXPECT_NE(exit.standard_output.find(line), std::string::npos) << mode << ": " << exit.standard_output;
  }
}

TEST_F(RunModeTest, SelfTestWithoutAToolReportsTheSpawnFailure) {
  // A blank variable counts as unset, and PATH leads to a folder without the tool, so the bare
  // name is tried and cannot be started.
  const auto exit = run({"--pmd3-selftest"}, {{"VELMARINTH_PMD3", "   "}, {"PATH", temp.string()}});
  EXPECT_EQ(exit.exit_code, 1);
  EXPECT_NE(exit.standard_output.find("resolution: [resolved='pymobiledevice3' exists=false resource_dir=unset]\n"),
            std::string::npos);
  EXPECT_NE(exit.standard_output.find("result: FAILED - spawn failed: No such file or directory (os error 2)\n"),
            std::string::npos)
      << exit.standard_output;
}

TEST_F(RunModeTest, SelfTestWithAnUnwritableTemporaryFolderStillPrints) {
  const fs::path missing = temp / "does-not-exist";
  const auto exit = run({"--pmd3-selftest"}, {{"TMPDIR", missing.string()}});
  EXPECT_EQ(exit.exit_code, 0);
  const std::string tail = "(written to " + (missing / "velmarinth-pmd3-selftest.txt").string() + ")\n";
  // Without this check a shorter output would wrap the unsigned subtraction below and make substr
  // throw.
  ASSERT_GE(exit.standard_output.size(), tail.size());
  EXPECT_EQ(exit.standard_output.substr(exit.standard_output.size() - tail.size()), tail);
  // The output still names the intended path, but the program must not create the missing folder
  // to get there.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(RunModeTest, DriverModeWinsOverTheSelfTestInEitherOrder) {
  for (const auto& arguments : {std::vector<std::string>{"--install-driver", "--pmd3-selftest"},
                                std::vector<std::string>{"--pmd3-selftest", "--install-driver"}}) {
    const auto exit = run(arguments);
    EXPECT_EQ(exit.standard_output.find("pmd3 self-test"), std::string::npos);
    EXPECT_FALSE(fs::exists(report_path()));
    // The outcome depends on the machine running the test, so both branches are valid results.
    if (device::apple_device_support_present()) {
      EXPECT_EQ(exit.exit_code, 0);
      EXPECT_EQ(exit.standard_output, "Apple USB driver: already.\n");
    } else {
      EXPECT_EQ(exit.exit_code, 1);
      // rfind with position 0 can match at the start alone, so this is a prefix check.
      EXPECT_EQ(exit.standard_error.rfind("Apple USB driver install failed: ", 0), 0u) << exit.standard_error;
    }
  }
}

TEST_F(RunModeTest, SwitchesMatchOnlyAsWholeCaseSensitiveArguments) {
  // None of these is a switch: the windowed start runs, never the self-test.
  for (const char* argument : {"--PMD3-SELFTEST", "--pmd3-selftest=1", "--pmd3-self", "--Install-Driver"}) {
    // Both display variables are emptied for the child. Its exit code is left unchecked, since the
    // point is that neither mode's text nor the report file appears.
    const auto exit = run({argument}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(exit.standard_output.find("pmd3 self-test"), std::string::npos) << argument;
    EXPECT_EQ(exit.standard_output.find("Apple USB driver"), std::string::npos) << argument;
    EXPECT_FALSE(fs::exists(report_path())) << argument;
  }
}

TEST(EngineSelfTest, TimesOutAtItsLimitAndLeavesTheChild) {
  // The engine is called inside this process here, so the variables have to be set in the test's
  // own environment.
  vlm::testing::TempTree tree("vlm-self-test");
  ::setenv("VELMARINTH_PMD3", VLM_STAND_IN_TOOL, 1);
  ::setenv("PMD3_SCENARIO", version_scenario(tree.path(), R"({"hang": true})").c_str(), 1);
  const auto start = std::chrono::steady_clock::now();
  const auto result = device::engine_self_test(std::chrono::milliseconds(200));
  // The limit is 200 ms; ten seconds leaves room for a slow machine yet still shows that the call
  // did not wait for the hanging tool.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "pymobiledevice3 version timed out");
  ::unsetenv("PMD3_SCENARIO");
}

TEST(LocateBackupEngine, EnvironmentValueIsTakenAsStoredUnlessBlank) {
  ::setenv("VELMARINTH_PMD3", "  /opt/tool  ", 1);
  // The blanks decide whether a value counts as empty, but they are not trimmed from one that does
  // not.
  EXPECT_EQ(device::locate_backup_engine(), "  /opt/tool  ");
  ::setenv("VELMARINTH_PMD3", " \t ", 1);
  ::setenv("HOME", "/nonexistent-home", 1);
  // With a blank variable and a home folder that does not exist, the search ends at the bare name,
  // left for PATH to resolve.
  EXPECT_EQ(device::locate_backup_engine(), "pymobiledevice3");
  ::unsetenv("VELMARINTH_PMD3");
}

}  // namespace
}  // namespace vlm::app
