#pragma once
// One call of an application command, as the bridge delivers it to the dispatcher.

#include <functional>
#include <string>
#include <variant>

#include "host/host.hpp"
#include "util/json.hpp"

namespace vlm::host {

// The answer of a call: `json` is compact JSON text of the value (ok) or of the error (not ok).
struct CommandAnswer {
  bool ok = false;
  std::string json;
};

using Responder = std::function<void(CommandAnswer)>;

// A raw byte payload in place of a JSON arguments object.
struct RawPayload {
  std::string bytes;
};

struct CommandCall {
  std::string name;
  std::variant<Json, RawPayload> arguments = Json::object();
  WebViewId webview;
  Responder respond;  // called exactly once, from any thread
};

}  // namespace vlm::host
