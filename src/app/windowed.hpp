#pragma once
// What the windowed start hands to the desktop host: the state objects, the command dispatcher,
// the setup hook and the menu handler. The host owns the windows, the event loop and the task
// runtime.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/menu.hpp"
#include "host/app_handle.hpp"
#include "host/command_call.hpp"
#include "host/page_resource.hpp"
#include "platform/single_instance.hpp"

namespace vlm::app {

struct WindowedStart {
  int argc = 0;
  char** argv = nullptr;
  std::shared_ptr<host::StateRegistry> states;
  std::function<bool(const host::AppHandle&, host::CommandCall)> dispatch;
  // Answers the page scheme's requests under host::picture_route; the responder may be called
  // from any thread.
  std::function<void(const host::AppHandle&, std::string_view path, host::PageResourceResponder)> serve_page_resource;
  std::function<void(const host::AppHandle&)> setup;
  std::function<void(const host::AppHandle&, const std::string& menu_id)> on_menu;
  // The application menu bar, built once while the application is built (app/menu.hpp).
  std::function<MenuBar()> build_menu;
  // Held by the first start of the user's application: the host serves later starts with it (it
  // raises the main window); none in a start that runs beside another.
  platform::InstanceClaim* instance = nullptr;
  // The question a quit asks first while work runs that it would cut short; nothing when none runs.
  std::function<std::optional<std::string>(const host::AppHandle&)> quit_question;
  // Stops that work for a quit and calls `stopped` (on any thread) once it has ended.
  std::function<void(const host::AppHandle&, std::function<void()> stopped)> stop_work;
};

// Runs the windows and the event loop until the application ends; returns the exit code.
using WindowedHost = int (*)(WindowedStart& start);

}  // namespace vlm::app
