// Commands of the shell itself: identity, splash hand-over, emoji picker, update and printing.

#include "app/command_table.hpp"
#include "app/print.hpp"
#include "app/splash.hpp"
#include "app/state.hpp"
#include "app/update.hpp"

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

constexpr CommandEntry commands[] = {
    {"app_info", ExecutionClass::immediate, app_info},
    {"finish_splash", ExecutionClass::immediate, finish_splash_command},
    {"open_emoji_picker", ExecutionClass::immediate, open_emoji_picker},
    {"check_for_update", ExecutionClass::task, check_for_update_command},
    {"install_update", ExecutionClass::task, install_update_command},
    {"print_page", ExecutionClass::task, print_page_command},
    {"export_pdf", ExecutionClass::task, export_pdf_command},
};

}  // namespace

std::span<const CommandEntry> shell_commands() { return commands; }

}  // namespace vlm::app
