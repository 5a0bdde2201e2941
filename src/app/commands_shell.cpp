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

// The desktop's style, which the page follows until the user picks a mode of its own.
Outcome desktop_color_scheme(const Invocation& invocation) {
  return Json(invocation.app.host().desktop_prefers_dark() ? "dark" : "light");
}

// The mode the user picked in the page ("light" or "dark"), for the menu bar and the native
// dialogs; null follows the desktop again.
Outcome set_native_color_scheme(const Invocation& invocation) {
  VLM_ARG(mode, invocation.args.optional_text("mode"));
  std::optional<bool> dark;
  if (mode) {
    if (*mode != "light" && *mode != "dark") return fail("Unknown color scheme: " + *mode);
    dark = *mode == "dark";
  }
  invocation.app.host().set_native_color_scheme(dark);
  return Json(nullptr);
}

constexpr CommandEntry commands[] = {
    {"app_info", ExecutionClass::immediate, app_info},
    {"finish_splash", ExecutionClass::immediate, finish_splash_command},
    {"open_emoji_picker", ExecutionClass::immediate, open_emoji_picker},
    {"desktop_color_scheme", ExecutionClass::immediate, desktop_color_scheme},
    {"set_native_color_scheme", ExecutionClass::immediate, set_native_color_scheme},
    {"check_for_update", ExecutionClass::task, check_for_update_command},
    {"install_update", ExecutionClass::task, install_update_command},
    {"print_page", ExecutionClass::task, print_page_command},
    {"export_pdf", ExecutionClass::task, export_pdf_command},
};

}  // namespace

std::span<const CommandEntry> shell_commands() { return commands; }

}  // namespace vlm::app
