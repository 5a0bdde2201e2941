/*
 * Runs the invoke program as a child process and sorts what it prints. Requests reach it either as
 * lines in a file, through request_lines and invoke_lines, or as one command in its arguments,
 * through invoke_command. Both ways end in split_output, which passes a process failure on
 * unchanged and otherwise keeps the exit alongside the parsed lines.
 */
#include "support/invoke_session.hpp"

#include <algorithm>
#include <string_view>

#include "support/files.hpp"

namespace vlm::testing {

namespace {

// Standard output split into answer and event lines; what is not JSON is kept apart.
std::expected<InvokeRun, platform::ProcessFailure> split_output(
    std::expected<platform::ProcessExit, platform::ProcessFailure> run) {
  if (!run) return std::unexpected(run.error());
  InvokeRun output{.exit = std::move(*run)};
  const std::string_view out = output.exit.standard_output;
  std::size_t start = 0;
  while (start < out.size()) {
    // A last line without a newline still counts: find gives npos, which min cuts to the size. For
    // "{}\n{}" the ends are 2 and 5, and start goes 0, 3, 6, which ends the loop.
    const auto end = std::min(out.find('\n', start), out.size());
    const auto line = out.substr(start, end - start);
    start = end + 1;
    auto parsed = util::parse_json(line);
    if (!parsed) {
      // Copied into a string of its own, since the line is only a view into the output.
      output.unreadable.emplace_back(line);
      continue;
    }
    (parsed->contains("event") ? output.events : output.answers).push_back(std::move(*parsed));
  }
  return output;
}

}  // namespace

std::string request_lines(const std::vector<std::pair<std::string, Json>>& requests) {
  std::string lines;
  for (const auto& [command, arguments] : requests) {
    lines += util::to_compact_json(Json{{"cmd", command}, {"args", arguments}}) + "\n";
  }
  return lines;
}

std::string request_lines(const std::vector<Json>& requests) {
  std::string lines;
  for (const auto& request : requests) lines += util::to_compact_json(request) + "\n";
  return lines;
}

std::expected<InvokeRun, platform::ProcessFailure> invoke_lines(const std::filesystem::path& invoke,
                                                                const std::filesystem::path& scratch,
                                                                const std::string& input,
                                                                const InvokeOptions& options) {
  const auto request_file = scratch / "requests.jsonl";
  write_file(request_file, input);
  platform::ProcessOptions process;
  process.timeout = options.timeout;
  process.environment = options.environment;
  // The paths arrive as $0 and $1 rather than inside the script text, so spaces or quotes in them
  // need no escaping. exec replaces the shell with the program, which keeps the limits set by the
  // lines before it.
  const std::string script = options.shell.empty() ? "exec \"$0\" < \"$1\"" : options.shell + "\nexec \"$0\" < \"$1\"";
  return split_output(
      platform::run_process({"/bin/sh", "-c", script, invoke.string(), request_file.string()}, process));
}

std::expected<InvokeRun, platform::ProcessFailure> invoke_command(const std::filesystem::path& invoke,
                                                                  const std::string& command, const Json& arguments,
                                                                  const InvokeOptions& options) {
  platform::ProcessOptions process;
  process.timeout = options.timeout;
  process.environment = options.environment;
  // No shell in between, so the JSON reaches the program as one argument without quoting.
  return split_output(platform::run_process({invoke.string(), command, util::to_compact_json(arguments)}, process));
}

}  // namespace vlm::testing
