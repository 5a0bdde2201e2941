#pragma once
// The client of the hosted model: one prompt out in either wire protocol, the streamed reply read
// line by line and handed on piece by piece, every failure one of a few codes for the page.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/ai_engine_cfg.hpp"

namespace vlm::ai {

using archive::AiEngineCfg;

// The shared summary generation counter; a request whose generation it no longer holds stops.
using GenerationCounter = std::shared_ptr<const std::atomic<std::uint64_t>>;

inline constexpr std::string_view system_prompt =
    "You summarize someone's personal text-message history for their own records. Be factual, neutral, and "
    "specific: name the people involved, the span of time, and the concrete events, decisions, plans, and "
    "commitments the conversation actually contains. Prefer specifics \u2014 who, what, when \u2014 over vague "
    "characterizations. Do not moralize or take sides. Never retell it message by message, and never invent "
    "detail that isn't there. Capture what the conversation is about and what came of it.";

// The instruction appended to a prompt of that mode: two line feeds and its text, or nothing.
std::string_view mode_instruction(std::string_view mode);

struct ModelCallError {
  enum class Kind { context_too_long, cancelled, failed };
  Kind kind = Kind::failed;
  std::string code;  // kind failed: "cloudUnreachable", "cloudAuth", "cloudRateLimited", "cloudFailed", "provider:…"

  static ModelCallError failed(std::string code) { return {Kind::failed, std::move(code)}; }
  bool operator==(const ModelCallError&) const = default;
};

// The engine every summary uses: the model service under the configured origin.
AiEngineCfg builtin_cloud_engine();

struct ModelClientLimits {
  std::chrono::milliseconds connect_timeout{15'000};
  // A reply stream that sends nothing for this long has died.
  std::chrono::milliseconds silence_limit{300'000};
  // A broken or hostile service cannot make the client read, keep or scan without end: past any
  // of these the reply fails with "cloudFailed". Each is far above a real reply, a few KiB of
  // text in a few hundred KiB of events whose lines are a few hundred bytes long.
  std::size_t max_line_bytes = std::size_t{1} << 20;      // one line of the stream
  std::size_t max_reply_bytes = std::size_t{8} << 20;     // the joined reply text
  std::size_t max_stream_bytes = std::size_t{256} << 20;  // the whole body, every line counted
};

// Sends the prompt and blocks until the reply has ended; each non-empty piece reaches `on_delta`
// as it arrives. An empty credential fails with "cloudAuth" before anything is sent.
std::expected<std::string, ModelCallError> stream_model_reply(const AiEngineCfg& engine, std::string_view credential,
                                                              const GenerationCounter& counter,
                                                              std::uint64_t generation, std::string_view prompt,
                                                              std::string_view mode,
                                                              const std::function<void(std::string_view)>& on_delta,
                                                              const ModelClientLimits& limits = {});

// The request the client sends, for the tests of its exact form: path below the base, headers in
// order and the body.
struct ModelRequestForm {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
ModelRequestForm model_request_form(const AiEngineCfg& engine, std::string_view credential, std::string_view prompt,
                                    std::string_view mode);

}  // namespace vlm::ai
