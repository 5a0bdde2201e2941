#pragma once
// The command bridge, page side to host. The page posts JSON text {"cmd": name, "args": {...}} to
// the script message handler "vlm"; the reply is always JSON text of an envelope,
// {"ok":true,"value":...} or {"ok":false,"error":...}, so an error value reaches the page
// unchanged (WebKit's own error reply would turn it into an Error object).
// The handler is reachable from every frame, so the host's script in the top frame of our pages
// puts a key, new for each run, before each call; frames of other origins cannot read it.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gtk_host/compat.hpp"
#include "gtk_host/main_queue.hpp"
#include "host/command_call.hpp"
#include "util/json.hpp"

namespace vlm::gtk_host {

struct BridgeMessage {
  std::string command;
  Json arguments = Json::object();
};

// A key of 32 random hexadecimal digits.
std::expected<std::string, std::string> make_bridge_key();

// The call text after the key, or nothing when the message does not start with the key.
std::optional<std::string_view> keyed_call(std::string_view message, std::string_view key);

inline constexpr std::string_view unkeyed_call_text = "Bridge calls are accepted from the application's own page only.";

// The error is a sentence for the page.
std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view body);

// The envelope text of an answer, built in the answer's own text so a long one is not copied.
std::string envelope_of(host::CommandAnswer answer);

// JSON text with every character beyond ASCII written as a \u escape (a surrogate pair beyond the
// Basic Multilingual Plane) and each ill-formed UTF-8 sequence as \ufffd. Outside its strings JSON
// text is ASCII, so no value changes. An ASCII reply stays a one-byte-per-character string on
// both sides of the bridge, where one non-Latin-1 character would make all of it two bytes per
// character; text that is already ASCII is returned unchanged, without a copy.
std::string ascii_json_text(std::string text);

// The answer for an error text.
host::CommandAnswer error_answer(const std::string& text);
host::CommandAnswer value_answer(const Json& value);

// A responder for one page call: callable from any thread, answers once (later calls are
// ignored); the reply goes out on the main thread through `queue`, after every job posted before.
// A responder dropped without answering answers with an error.
// `command` names the call in the debug line of its timing (log domain "velmarinth-bridge").
host::Responder make_responder(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply, JSCContext* context,
                               std::string command = {});

inline constexpr const char* bridge_log_domain = "velmarinth-bridge";

}  // namespace vlm::gtk_host
