/*
 * Keeps the pages' event subscriptions and turns an emission into a script call in the web views
 * that listen. Subscribing checks the name and hands out an id, which the page needs to
 * unsubscribe; delivery walks the list in order and passes one script per match to the callback
 * given at construction.
 */
#include "gtk_host/events.hpp"

#include <algorithm>
#include <cctype>

#include <glib.h>

#include "util/json.hpp"

namespace vlm::gtk_host {

bool valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::expected<std::uint64_t, std::string> EventHub::listen(std::uint64_t webview, const std::string& event,
                                                           std::int64_t handler) {
  if (!valid_event_name(event)) {
    return std::unexpected(std::string(invalid_event_name_text));
  }
  // Ids start at 1 and are not reused after an unlisten.
  listeners_.push_back({++last_id_, webview, event, handler});
  return last_id_;
}

void EventHub::unlisten(std::uint64_t webview, const std::string& event, std::uint64_t event_id) {
  // All three must match, so an id alone does not end another web view's subscription.
  std::erase_if(listeners_, [&](const Listener& listener) {
    return listener.id == event_id && listener.webview == webview && listener.event == event;
  });
}

void EventHub::drop_webview(std::uint64_t webview) {
  std::erase_if(listeners_, [&](const Listener& listener) { return listener.webview == webview; });
}

void EventHub::deliver(const std::string& event, const std::string& payload_json) {
  // The payload is spliced into script, so it must be one JSON value and nothing else.
  if (!Json::accept(payload_json)) {
    g_printerr("[events] dropped %s: its payload is not JSON\n", event.c_str());
    return;
  }
  const std::string name = util::to_compact_json(Json(event));
  // A copy: a delivery never changes the list, but a page may unsubscribe while we walk it.
  const auto listeners = listeners_;
  for (const auto& listener : listeners) {
    if (listener.event != event) continue;
    // The name is already a quoted JSON string, and the leading test makes the script do nothing
    // in a page without the function. Handler 7 with id 3 is called as
    // (7,{event:"tick",id:3,payload:null}).
    const std::string script = "window.__VLM_EVENT__&&window.__VLM_EVENT__(" + std::to_string(listener.handler) +
                               ",{event:" + name + ",id:" + std::to_string(listener.id) + ",payload:" + payload_json +
                               "});";
    deliver_(listener.webview, script);
  }
}

}  // namespace vlm::gtk_host
