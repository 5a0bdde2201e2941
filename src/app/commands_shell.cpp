// Commands of the shell itself: identity, splash hand-over, emoji picker, update and printing.

#include "app/command_table.hpp"
#include "app/splash.hpp"
#include "app/state.hpp"

namespace vlm::app {

namespace {

Outcome app_info(const Invocation&) {
  Json info = Json::object();
  info["name"] = "Velmarinth";
  info["version"] = "1.1.0";
  return info;
}

Outcome finish_splash_command(const Invocation& invocation) {
  finish_splash(invocation.app, invocation.app.state<LaunchedAt>());
  return Json(nullptr);
}

// There is no system emoji picker to open on this platform.
Outcome open_emoji_picker(const Invocation&) { return Json(nullptr); }

Outcome export_pdf(const Invocation& invocation) {
  VLM_ARG(path, invocation.args.text("path"));
  (void)path;
  return not_available(invocation);
}

constexpr CommandEntry commands[] = {
    {"app_info", ExecutionClass::immediate, app_info},
    {"finish_splash", ExecutionClass::immediate, finish_splash_command},
    {"open_emoji_picker", ExecutionClass::immediate, open_emoji_picker},
    {"check_for_update", ExecutionClass::task, not_available},
    {"install_update", ExecutionClass::task, not_available},
    {"print_page", ExecutionClass::task, not_available},
    {"export_pdf", ExecutionClass::task, export_pdf},
};

}  // namespace

std::span<const CommandEntry> shell_commands() { return commands; }

}  // namespace vlm::app
