#pragma once
// One vlm-invoke run over a list of requests, as the archive suites check it.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/invoke_session.hpp"
#include "util/json.hpp"

namespace vlm::archive::testing {

struct InvokeOutput {
  std::vector<Json> answers;  // {"ok":…,"value"|"error":…}, one per request
  std::vector<Json> events;   // {"event":…,"payload":…}, in emission order
};

// `shell` runs in the child's shell first (a `ulimit`, say). The run must end well and answer
// every request.
inline InvokeOutput invoke_session(const std::filesystem::path& scratch,
                                   const std::vector<std::pair<std::string, Json>>& requests,
                                   const std::string& shell = "") {
  auto run = vlm::testing::invoke_lines(VLM_INVOKE, scratch, vlm::testing::request_lines(requests), {.shell = shell});
  InvokeOutput output;
  EXPECT_TRUE(run && run->exit.exit_code == 0) << (run ? run->exit.standard_error : std::string("not started"));
  if (!run) return output;
  output.answers = std::move(run->answers);
  output.events = std::move(run->events);
  EXPECT_EQ(output.answers.size(), requests.size()) << run->exit.standard_output;
  return output;
}

}  // namespace vlm::archive::testing
