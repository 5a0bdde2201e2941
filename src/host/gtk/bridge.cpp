/*
 * Carries calls from a WebKit page to commands and brings their answers back. make_bridge_key
 * produces a random key, keyed_call strips such a key from the front of a message, and
 * parse_bridge_message turns JSON text into a command with arguments. The answer travels through a
 * Responder, whose copies share one ReplySlot; the slot wraps it in an envelope and posts it to
 * the main queue, where WebKit and JavaScriptCore are called.
 */
#include "host/gtk/bridge.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>

#include <fmt/core.h>

namespace vlm::host::gtk {

namespace {

class ReplySlot {
 public:
  // The reply value is made in the context of the message it answers: a JavaScript engine of our
  // own beside WebKit's in this process corrupted the shared heap over a long run.
  ReplySlot(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply, JSCContext* context)
      : queue_(std::move(queue)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  // The last responder copy may go away on any thread; the reply is released on the main thread.
  ~ReplySlot() {
    // The job captures the pointers and the flag by value because the slot is gone when it runs.
    // It counts on the queue keeping post order: an earlier answer job still uses both references
    // released here.
    queue_->post([reply = reply_, context = context_, answered = answered_.load()] {
      if (!answered) webkit_script_message_reply_return_error_message(reply, "The call ended without an answer.");
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  void answer(CommandAnswer answer) {
    // The exchange lets one caller through even when threads race; later answers are dropped.
    if (answered_.exchange(true)) return;
    queue_->post([reply = reply_, context = context_, envelope = envelope_of(std::move(answer))] {
      // JSON text holds no NUL byte (U+0000 is written as an escape).
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    });
  }

 private:
  std::shared_ptr<MainQueue> queue_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> answered_{false};
};

}  // namespace

std::expected<std::string, std::string> make_bridge_key() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    // A signal may interrupt the call, and a short read is legal, so the loop resumes at `filled`
    // until all 16 bytes are there.
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("no random bytes for the bridge key"));
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string hex;
  for (const unsigned char byte : bytes) hex += fmt::format("{:02x}", byte);
  return hex;
}

std::optional<std::string_view> keyed_call(std::string_view message, std::string_view key) {
  // An empty key would match every message, and the size check keeps the comparison inside the
  // message.
  if (key.empty() || message.size() < key.size()) return std::nullopt;
  // Takes the same time wherever the first difference lies, so timing does not reveal how much of
  // a key matched.
  if (CRYPTO_memcmp(message.data(), key.data(), key.size()) != 0) return std::nullopt;
  // The result is a view into the caller's message and must not outlive it.
  return message.substr(key.size());
}

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view body) {
  auto parsed = util::parse_json(body);
  if (!parsed) return std::unexpected("The bridge message is not JSON: " + parsed.error());
  if (!parsed->is_object()) return std::unexpected(std::string("The bridge message is not a JSON object."));
  const auto command = parsed->find("cmd");
  if (command == parsed->end() || !command->is_string() || command->get<std::string>().empty()) {
    return std::unexpected(std::string("The bridge message names no command."));
  }
  BridgeMessage message;
  message.command = command->get<std::string>();
  const auto arguments = parsed->find("args");
  // Missing or null arguments are accepted and leave `message.arguments` at its default.
  if (arguments != parsed->end() && !arguments->is_null()) {
    if (!arguments->is_object()) {
      return std::unexpected("The arguments of " + message.command + " are not a JSON object.");
    }
    message.arguments = std::move(*arguments);
  }
  return message;
}

std::string envelope_of(CommandAnswer answer) {
  // Empty text would break the envelope; with "null" a success becomes {"ok":true,"value":null}.
  if (answer.json.empty()) answer.json = "null";
  // The text is spliced in unescaped, so it must already be valid JSON.
  answer.json.insert(
      0, answer.ok ? std::string_view("{\"ok\":true,\"value\":") : std::string_view("{\"ok\":false,\"error\":"));
  answer.json.push_back('}');
  return std::move(answer.json);
}

CommandAnswer error_answer(const std::string& text) { return {false, util::to_compact_json(Json(text))}; }

CommandAnswer value_answer(const Json& value) { return {true, util::to_compact_json(value)}; }

Responder make_responder(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply, JSCContext* context) {
  auto slot = std::make_shared<ReplySlot>(std::move(queue), reply, context);
  return [slot](CommandAnswer answer) { slot->answer(std::move(answer)); };
}

}  // namespace vlm::host::gtk
