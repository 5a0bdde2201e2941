#pragma once
// One vlm-invoke session: request lines on its standard input, the real dispatcher in a child
// process whose environment (TMPDIR, XDG_CONFIG_HOME, HOME) is the test's own, and its standard
// output split into answers and events. What a failed run means is each suite's own to say.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "util/json.hpp"

namespace vlm::testing {

struct InvokeOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
  std::string shell;                                             // run in the child's shell first (a `ulimit`, say)
  std::vector<std::pair<std::string, std::string>> environment;  // added to the test's own
};

struct InvokeRun {
  platform::ProcessExit exit;
  std::vector<Json> answers;            // {"ok":…,"value"|"error":…}, in the order given
  std::vector<Json> events;             // {"event":…,"payload":…}, in emission order
  std::vector<std::string> unreadable;  // output lines that are not JSON
};

// {"cmd":…,"args":…} lines, one a request.
std::string request_lines(const std::vector<std::pair<std::string, Json>>& requests);
// Whole request objects, written as they are.
std::string request_lines(const std::vector<Json>& requests);

// Writes `input` to scratch/requests.jsonl and runs `invoke` with it as standard input.
std::expected<InvokeRun, platform::ProcessFailure> invoke_lines(const std::filesystem::path& invoke,
                                                                const std::filesystem::path& scratch,
                                                                const std::string& input,
                                                                const InvokeOptions& options = {});

// One command named on the command line (`invoke NAME JSON`), as a person runs it from a shell;
// its standard input is empty. Options as above (`shell` is not used).
std::expected<InvokeRun, platform::ProcessFailure> invoke_command(const std::filesystem::path& invoke,
                                                                  const std::string& command, const Json& arguments,
                                                                  const InvokeOptions& options = {});

}  // namespace vlm::testing
