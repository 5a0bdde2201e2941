/*
 * Turns a page's message into a command call and the command's answer into the page's reply. On
 * the way in, the key is checked and cut off, then the rest is parsed into a command name and an
 * argument object. On the way out, a responder wraps the answer in its envelope and escapes it to
 * ASCII on the answering thread, then posts it to the main queue, where the WebKit objects are
 * used. The responder's copies share one slot, which owns the reply until the last copy is gone.
 */
#include "gtk_host/bridge.hpp"
#include "util/fd_io.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>

#include <fmt/core.h>

namespace vlm::gtk_host {

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Asked before the timing line is formatted, so a run without debug output for this domain doesn't
// pay for building it.
bool timing_logged() { return !g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, bridge_log_domain); }

// The reply text as a JavaScript string without a copy of our own: WebKit reads the bytes once.
JSCValue* string_value(JSCContext* context, std::string text) {
  // The string moves to the heap before data() is taken: a short string keeps its bytes inside the
  // object, so a later move would leave the pointer dangling. The free function deletes it when
  // the last reference to the bytes goes.
  auto* held = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer owned) { delete static_cast<std::string*>(owned); }, held);
  JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  return value;
}

// Shared state of one page call. It holds a reference to the reply and to the context from
// construction until the job its destructor posts, and the atomic flag lets a single answer
// through.
class ReplySlot {
 public:
  // The reply value is made in the context of the message it answers: a JavaScript engine of our
  // own beside WebKit's in this process corrupted the shared heap over a long run.
  ReplySlot(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply, JSCContext* context, std::string command)
      : queue_(std::move(queue)),
        reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        command_(std::move(command)),
        called_(Clock::now()) {}
  // A copy would release the same two references twice.
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  // The last responder copy may go away on any thread; the reply is released on the main thread.
  ~ReplySlot() {
    // The job captures plain values, not the slot, which is gone by the time it runs. An answer's
    // job was posted earlier, so it still finds the reply alive.
    queue_->post([reply = reply_, context = context_, answered = answered_.load()] {
      if (!answered) webkit_script_message_reply_return_error_message(reply, "The call ended without an answer.");
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  void answer(host::CommandAnswer answer) {
    // The exchange picks one winner even when two threads answer at the same moment.
    if (answered_.exchange(true)) return;
    // The text is made on the answering thread (a worker for task commands), not the main loop.
    const Clock::time_point answered = Clock::now();
    std::string text = ascii_json_text(envelope_of(std::move(answer)));
    const Clock::time_point made = Clock::now();
    // The raw pointers need no extra reference: the caller's responder keeps the slot alive during
    // this call, so the releasing job can only be queued after this one.
    queue_->post([reply = reply_, context = context_, text = std::move(text), command = command_, called = called_,
                  answered, made]() mutable {
      const Clock::time_point dequeued = Clock::now();
      const std::size_t size = text.size();
      JSCValue* value = string_value(context, std::move(text));
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      if (timing_logged()) {
        // fmt writes "1.5" whatever LC_NUMERIC says (GTK sets it from the desktop: "1,5" in German),
        // so the line reads the same to what parses it.
        const std::string line = fmt::format(
            "[bridge] {}: {} bytes; command {:.1f} ms, reply text {:.1f} ms, wait for the main loop {:.1f} ms,"
            " handed to WebKit {:.1f} ms",
            command, size, milliseconds_between(called, answered), milliseconds_between(answered, made),
            milliseconds_between(made, dequeued), milliseconds_between(dequeued, Clock::now()));
        g_log(bridge_log_domain, G_LOG_LEVEL_DEBUG, "%s", line.c_str());
      }
    });
  }

 private:
  std::shared_ptr<MainQueue> queue_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::string command_;
  Clock::time_point called_;
  std::atomic<bool> answered_{false};
};

void append_escape(std::string& out, unsigned unit) {
  constexpr std::string_view digits = "0123456789abcdef";
  const char escape[] = {
      '\\', 'u', digits[(unit >> 12) & 0xf], digits[(unit >> 8) & 0xf], digits[(unit >> 4) & 0xf], digits[unit & 0xf]};
  out.append(escape, sizeof escape);
}

}  // namespace

std::expected<std::string, std::string> make_bridge_key() {
  auto hex = util::random_hex(16);
  if (!hex) return std::unexpected(std::string("no random bytes for the bridge key"));
  return std::move(*hex);
}

std::optional<std::string_view> keyed_call(std::string_view message, std::string_view key) {
  // An empty key would match every message, so it matches none. The length check must come first
  // because the comparison reads key.size() bytes from both sides, in a time that doesn't tell
  // where they differ. The returned view points into the message.
  if (key.empty() || message.size() < key.size()) return std::nullopt;
  if (CRYPTO_memcmp(message.data(), key.data(), key.size()) != 0) return std::nullopt;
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
  // Absent and null arguments both leave the default empty object, so a command always receives an
  // object.
  if (arguments != parsed->end() && !arguments->is_null()) {
    if (!arguments->is_object()) {
      return std::unexpected("The arguments of " + message.command + " are not a JSON object.");
    }
    message.arguments = std::move(*arguments);
  }
  return message;
}

std::string ascii_json_text(std::string text) {
  const auto first =
      std::find_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (first == text.end()) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  out.append(text.begin(), first);
  const char* at = text.data() + (first - text.begin());
  const char* const end = text.data() + text.size();
  while (at < end) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte < 0x80) {
      out.push_back(*at++);
      continue;
    }
    const gunichar character = g_utf8_get_char_validated(at, end - at);
    if (character == static_cast<gunichar>(-1) || character == static_cast<gunichar>(-2)) {
      append_escape(out, 0xfffd);
      ++at;  // the next byte starts over, as a decoder that replaces bad input does
      continue;
    }
    if (character >= 0x10000) {
      const unsigned offset = character - 0x10000;
      append_escape(out, 0xd800 + (offset >> 10));
      append_escape(out, 0xdc00 + (offset & 0x3ff));
    } else {
      append_escape(out, character);
    }
    at = g_utf8_next_char(at);
  }
  return out;
}

std::string envelope_of(host::CommandAnswer answer) {
  // A command without a result still needs a value here, or the envelope would end in "value":}
  // and not parse. Other text goes in unchecked, so it must already be JSON.
  if (answer.json.empty()) answer.json = "null";
  answer.json.insert(
      0, answer.ok ? std::string_view("{\"ok\":true,\"value\":") : std::string_view("{\"ok\":false,\"error\":"));
  answer.json.push_back('}');
  return std::move(answer.json);
}

// The text becomes a quoted JSON string, since the envelope inserts it as it stands.
host::CommandAnswer error_answer(const std::string& text) { return {false, util::to_compact_json(Json(text))}; }

host::CommandAnswer value_answer(const Json& value) { return {true, util::to_compact_json(value)}; }

host::Responder make_responder(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply, JSCContext* context,
                               std::string command) {
  // Copies of the returned function share this slot; when the last one is destroyed, the slot's
  // destructor reports an unanswered call.
  auto slot = std::make_shared<ReplySlot>(std::move(queue), reply, context, std::move(command));
  return [slot](host::CommandAnswer answer) { slot->answer(std::move(answer)); };
}

}  // namespace vlm::gtk_host
