/*
 * Answers the "plugin:" commands a page sends for events, dialogs and opening URLs, plus two test
 * hooks. A message is offered to the hooks, then checked against the caller's window and origin,
 * then offered to one group of commands after another until one claims it. A group returns true
 * once it has taken charge of the response, even if that is an error or comes later, and false to
 * let the next group try. Arguments are checked here, before the event hub, the dialogs or the
 * opener see them.
 */
#include "gtk_host/framework_commands.hpp"

#include "gtk_host/dialogs.hpp"
#include "gtk_host/events.hpp"
#include "gtk_host/opener.hpp"
#include "util/runtime.hpp"

namespace vlm::gtk_host {

namespace {

// Null means the key is absent, which differs from a key holding JSON null. The pointer is into
// `arguments` and lives no longer than it.
const Json* member(const Json& arguments, const char* key) {
  const auto found = arguments.find(key);
  return found == arguments.end() ? nullptr : &*found;
}

std::expected<std::string, std::string> text_argument(const Json& arguments, const char* key,
                                                      const std::string& command) {
  const Json* value = member(arguments, key);
  if (value == nullptr || !value->is_string()) {
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" + command + "`: expected a string");
  }
  return value->get<std::string>();
}

std::expected<std::int64_t, std::string> integer_argument(const Json& arguments, const char* key,
                                                          const std::string& command) {
  const Json* value = member(arguments, key);
  // A number written as 1.0 is a float to the JSON parser and is refused, as is "1".
  if (value == nullptr || !value->is_number_integer()) {
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" + command +
                           "`: expected an integer");
  }
  return value->get<std::int64_t>();
}

// Missing or malformed options become an empty object, so the dialogs can look keys up without
// checking the type.
Json options_argument(const Json& arguments) {
  const Json* options = member(arguments, "options");
  return options != nullptr && options->is_object() ? *options : Json::object();
}

// The responder is copied into the callback because a dialog may answer long after the handler has
// returned.
DialogAnswer answer_through(const host::Responder& respond) {
  return [respond](std::expected<Json, std::string> chosen) {
    respond(chosen ? value_answer(*chosen) : error_answer(chosen.error()));
  };
}

}  // namespace

// With the hooks off this claims nothing, so their names go on to the ordinary permission check
// like any other command.
bool FrameworkCommands::handle_test_hook(const BridgeMessage& message, const host::Responder& respond) {
  const std::string& key = message.command;
  const Json& arguments = message.arguments;
  if (!test_hooks_) return false;
  if (key == "plugin:vlm-test|emit") {
    auto event = text_argument(arguments, "event", key);
    const Json* payloads = member(arguments, "payloads");
    if (!event || payloads == nullptr || !payloads->is_array()) {
      respond(error_answer("plugin:vlm-test|emit needs `event` and a list of `payloads`"));
      return true;
    }
    // One task emits the whole list, which keeps the payloads in order, and responds only after
    // the last emit. It works on copies, since the message may be gone by then, but uses `this`,
    // so the object must outlive the task.
    runtime_.spawn([this, event = *event, payloads = *payloads, respond] {
      for (const auto& payload : payloads) host_.emit(event, util::to_compact_json(payload));
      respond(value_answer(nullptr));
    });
    return true;
  }
  if (key == "plugin:vlm-test|allow_asset_folder") {
    auto folder = text_argument(arguments, "path", key);
    if (!folder) {
      respond(error_answer(folder.error()));
      return true;
    }
    runtime_.spawn([this, folder = *folder, respond] {
      host_.allow_asset_folder(folder);
      respond(value_answer(nullptr));
    });
    return true;
  }
  return false;
}

// The web view comes from the caller, not from the page's arguments, so a page subscribes and
// unsubscribes only for itself. When several arguments are bad, the event name is reported first.
bool FrameworkCommands::handle_event(const FrameworkCaller& caller, const BridgeMessage& message,
                                     const host::Responder& respond) {
  const std::string& key = message.command;
  const Json& arguments = message.arguments;
  if (key == "plugin:event|listen") {
    auto event = text_argument(arguments, "event", key);
    auto handler = integer_argument(arguments, "handler", key);
    if (!event) {
      respond(error_answer(event.error()));
    } else if (!handler) {
      respond(error_answer(handler.error()));
    } else {
      auto id = events_.listen(caller.webview, *event, *handler);
      respond(id ? value_answer(*id) : error_answer(id.error()));
    }
    return true;
  }
  if (key == "plugin:event|unlisten") {
    auto event = text_argument(arguments, "event", key);
    auto event_id = integer_argument(arguments, "eventId", key);
    if (!event) {
      respond(error_answer(event.error()));
    } else if (!event_id) {
      respond(error_answer(event_id.error()));
    } else {
      // An id that matches nothing still answers null, so unsubscribing twice does no harm.
      events_.unlisten(caller.webview, *event, static_cast<std::uint64_t>(*event_id));
      respond(value_answer(nullptr));
    }
    return true;
  }
  if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
    auto event = text_argument(arguments, "event", key);
    if (!event) {
      respond(error_answer(event.error()));
    } else if (!valid_event_name(*event)) {
      respond(error_answer(invalid_event_name_text));
    } else {
      // A missing payload is sent as null, so listeners still get a valid JSON value.
      const Json* payload = member(arguments, "payload");
      host_.emit(*event, util::to_compact_json(payload != nullptr ? *payload : Json(nullptr)));
      respond(value_answer(nullptr));
    }
    return true;
  }
  return false;
}

// Open and save take their settings from a nested "options" object, while message reads them from
// the arguments themselves. True means that the dialog was started, not that the user has
// answered.
bool FrameworkCommands::handle_dialog(const FrameworkCaller& caller, const BridgeMessage& message,
                                      const host::Responder& respond) {
  const std::string& key = message.command;
  if (key == "plugin:dialog|open") {
    dialogs_.open(caller.parent, options_argument(message.arguments), answer_through(respond));
  } else if (key == "plugin:dialog|save") {
    dialogs_.save(caller.parent, options_argument(message.arguments), answer_through(respond));
  } else if (key == "plugin:dialog|message") {
    dialogs_.message(caller.parent, message.arguments, answer_through(respond));
  } else {
    return false;
  }
  return true;
}

bool FrameworkCommands::handle_opener(const BridgeMessage& message, const host::Responder& respond) {
  const std::string& key = message.command;
  if (key != "plugin:opener|open_url") return false;
  auto url = text_argument(message.arguments, "url", key);
  if (!url) {
    respond(error_answer(url.error()));
    return true;
  }
  const Json* program = member(message.arguments, "with");
  // An explicit null counts as no program chosen; only a real value is refused.
  if (program != nullptr && !program->is_null()) {
    respond(error_answer("Opening a URL with a chosen program is not supported."));
    return true;
  }
  auto opened = opener_.open_url(*url);
  respond(opened ? value_answer(nullptr) : error_answer(opened.error()));
  return true;
}

// The hooks come before the permission check, so only `test_hooks_` guards them. The check must
// stay ahead of the other groups, which do not look at the window label or origin themselves.
void FrameworkCommands::handle(const FrameworkCaller& caller, const BridgeMessage& message,
                               const host::Responder& respond) {
  if (handle_test_hook(message, respond)) return;
  if (auto allowed = check_framework_command(message.command, caller.window_label, caller.origin); !allowed) {
    respond(error_answer(allowed.error()));
    return;
  }
  if (handle_event(caller, message, respond) || handle_dialog(caller, message, respond) ||
      handle_opener(message, respond)) {
    return;
  }
  // Granted by the default sets but not used by the page, so this host does not provide it.
  respond(error_answer("Command " + message.command + " is not available in this application"));
}

}  // namespace vlm::gtk_host
