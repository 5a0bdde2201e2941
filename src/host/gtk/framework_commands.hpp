#pragma once
// The framework's own commands that pages call ("plugin:<plugin>|<command>"): event subscription,
// native dialogs and the URL opener, behind the permission table.

#include <cstdint>
#include <string>

#include <gtk/gtk.h>

#include "host/command_call.hpp"
#include "host/gtk/bridge.hpp"
#include "host/gtk/permissions.hpp"

namespace vlm::util {
class Runtime;
}

namespace vlm::host::gtk {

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
  FrameworkCommands(EventHub& events, const Dialogs& dialogs, const Opener& opener, Host& host, util::Runtime& runtime,
                    bool test_hooks)
      : events_(events), dialogs_(dialogs), opener_(opener), host_(host), runtime_(runtime), test_hooks_(test_hooks) {}

  // Main thread. `respond` is called once, now or later.
  void handle(const FrameworkCaller& caller, const BridgeMessage& message, const Responder& respond);

 private:
  // Each answers `respond` and says true when the command was its own.
  bool handle_test_hook(const BridgeMessage& message, const Responder& respond);
  bool handle_event(const FrameworkCaller& caller, const BridgeMessage& message, const Responder& respond);
  bool handle_dialog(const FrameworkCaller& caller, const BridgeMessage& message, const Responder& respond);
  bool handle_opener(const BridgeMessage& message, const Responder& respond);

  EventHub& events_;
  const Dialogs& dialogs_;
  const Opener& opener_;
  Host& host_;
  util::Runtime& runtime_;
  bool test_hooks_;
};

}  // namespace vlm::host::gtk
