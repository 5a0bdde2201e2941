#pragma once
// Child processes, always from an argument vector (never a shell), with both outputs read
// concurrently and an optional deadline.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vlm::platform {

enum class OnTimeout {
  kill,     // kill the child and wait for it
  abandon,  // leave it running; a reaper thread drains its output and waits for it
};

enum class StandardInput { inherit, null };
enum class Output { capture, discard };

struct ProcessOptions {
  std::optional<std::chrono::milliseconds> timeout;
  OnTimeout on_timeout = OnTimeout::kill;
  StandardInput input = StandardInput::null;
  Output output = Output::capture;
  std::vector<std::pair<std::string, std::string>> environment;  // added to ours
};

struct ProcessExit {
  std::optional<int> exit_code;  // none when a signal ended the child
  int signal = 0;
  std::string standard_output;
  std::string standard_error;

  bool success() const { return exit_code == 0; }
};

struct ProcessFailure {
  enum class Kind { not_started, timed_out };
  Kind kind;
  std::string message;  // the operating system's text when the child could not be started
};

// Runs argv[0] (looked up on PATH when it has no slash) with the remaining arguments.
std::expected<ProcessExit, ProcessFailure> run_process(const std::vector<std::string>& argv,
                                                       const ProcessOptions& options = {});

}  // namespace vlm::platform
