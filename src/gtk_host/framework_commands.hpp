#pragma once
// The framework's own commands that pages call ("plugin:<plugin>|<command>"): event subscription,
// native dialogs and the URL opener, behind the permission table.

#include <cstdint>
#include <string>

#include <gtk/gtk.h>

#include "gtk_host/bridge.hpp"
#include "gtk_host/permissions.hpp"
#include "host/command_call.hpp"

namespace vlm::util {
class Runtime;
}

namespace vlm::gtk_host {

class Dialogs;
class EventHub;
class Opener;

struct FrameworkCaller {
  std::uint64_t webview = 0;
  std::string window_label;
  GtkWindow* parent = nullptr;  // for dialogs; null when the window is not shown
  PageOrigin origin = PageOrigin::remote;
};

class FrameworkCommands {
 public:
  // `test_hooks` (test mode only) adds two commands that stand in for back-end subsystems in
  // end-to-end tests, both run on a worker thread as those subsystems would:
  //   "plugin:vlm-test|emit" {event, payloads: [...]}   emits each payload in order;
  //   "plugin:vlm-test|allow_asset_folder" {path}       adds a folder to the asset scope.
  FrameworkCommands(EventHub& events, const Dialogs& dialogs, const Opener& opener, host::Host& host,
                    util::Runtime& runtime, bool test_hooks)
      : events_(events), dialogs_(dialogs), opener_(opener), host_(host), runtime_(runtime), test_hooks_(test_hooks) {}

  // Main thread. `respond` is called once, now or later.
  void handle(const FrameworkCaller& caller, const BridgeMessage& message, const host::Responder& respond);

 private:
  // Each answers `respond` and says true when the command was its own.
  bool handle_test_hook(const BridgeMessage& message, const host::Responder& respond);
  bool handle_event(const FrameworkCaller& caller, const BridgeMessage& message, const host::Responder& respond);
  bool handle_dialog(const FrameworkCaller& caller, const BridgeMessage& message, const host::Responder& respond);
  bool handle_opener(const BridgeMessage& message, const host::Responder& respond);

  EventHub& events_;
  const Dialogs& dialogs_;
  const Opener& opener_;
  host::Host& host_;
  util::Runtime& runtime_;
  bool test_hooks_;
};

}  // namespace vlm::gtk_host
