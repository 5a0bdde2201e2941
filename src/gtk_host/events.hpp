#pragma once
// Event subscriptions of the pages and their delivery. Main thread only: the host hands every
// emission to the main loop first, so events reach the pages in the order they were emitted.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::gtk_host {

class EventHub {
 public:
  // Runs a script in the page of one web view.
  using Deliver = std::function<void(std::uint64_t webview, const std::string& script)>;

  explicit EventHub(Deliver deliver) : deliver_(std::move(deliver)) {}

  // Registers the page's callback `handler` for `event`; answers the subscription's id.
  std::expected<std::uint64_t, std::string> listen(std::uint64_t webview, const std::string& event,
                                                   std::int64_t handler);

  // Ends one subscription of that web view; an unknown id is not an error.
  void unlisten(std::uint64_t webview, const std::string& event, std::uint64_t event_id);

  // Forgets every subscription of a web view (its page reloaded or went away).
  void drop_webview(std::uint64_t webview);

  // Calls every listener of `event` in subscription order. `payload_json` must be JSON text.
  void deliver(const std::string& event, const std::string& payload_json);

 private:
  struct Listener {
    std::uint64_t id;
    std::uint64_t webview;
    std::string event;
    std::int64_t handler;
  };

  Deliver deliver_;
  std::vector<Listener> listeners_;
  std::uint64_t last_id_ = 0;
};

// Event names are letters, digits, "-", "/", ":" and "_".
bool valid_event_name(std::string_view name);

// The refusal of a name that is not valid, to the page.
inline constexpr const char* invalid_event_name_text =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

}  // namespace vlm::gtk_host
