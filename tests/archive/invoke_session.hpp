#pragma once
// One vlm-invoke run over a list of requests: the real dispatcher in a child process whose
// environment (TMPDIR, XDG_CONFIG_HOME, HOME) is the test's own, as set by the sandbox.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/files.hpp"
#include "util/json.hpp"

namespace vlm::archive::testing {

struct InvokeOutput {
  std::vector<Json> answers;  // {"ok":…,"value"|"error":…}, one per request
  std::vector<Json> events;   // {"event":…,"payload":…}, in emission order
};

// `shell` runs in the child's shell first (a `ulimit`, say).
inline InvokeOutput invoke_session(const std::filesystem::path& scratch,
                                   const std::vector<std::pair<std::string, Json>>& requests,
                                   const std::string& shell = "") {
  std::string lines;
  for (const auto& [command, arguments] : requests) {
    lines += util::to_compact_json(Json{{"cmd", command}, {"args", arguments}}) + "\n";
  }
  const auto request_file = scratch / "requests.jsonl";
  vlm::testing::write_file(request_file, lines);
  platform::ProcessOptions options;
  options.timeout = std::chrono::seconds(120);
  auto run = platform::run_process(
      {"/bin/sh", "-c", shell + "\nexec \"$0\" < \"$1\"", VLM_INVOKE, request_file.string()}, options);
  InvokeOutput output;
  EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->standard_error : std::string("not started"));
  if (!run) return output;
  std::size_t start = 0;
  const std::string& out = run->standard_output;
  while (start < out.size()) {
    const auto end = std::min(out.find('\n', start), out.size());
    auto parsed = util::parse_json(std::string_view(out).substr(start, end - start));
    start = end + 1;
    if (!parsed) continue;
    (parsed->contains("event") ? output.events : output.answers).push_back(std::move(*parsed));
  }
  EXPECT_EQ(output.answers.size(), requests.size()) << out;
  return output;
}

}  // namespace vlm::archive::testing
