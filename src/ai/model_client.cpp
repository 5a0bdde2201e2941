#include "ai/model_client.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/model_reply.hpp"
#include "ai/model_service.hpp"
#include "util/http.hpp"
#include "util/text.hpp"

namespace vlm::ai {

namespace {

// Request bodies are written with every object's keys in ascending order.
using SortedJson = nlohmann::json;

constexpr std::string_view notes_instruction =
    "\n\nReply ONLY with bullet lines starting with \"- \", one per topic, event, or decision in this part. Keep "
    "each concrete \u2014 include the names, dates, and specifics \u2014 and under 20 words. No introduction.";
constexpr std::string_view brief_instruction =
    "\n\nFormat your reply exactly as: one or two plain sentences of overview, then a blank line, then bullet lines "
    "each starting with \"\u2022  \" \u2014 one per distinct topic, event, or decision. Favor concrete details "
    "\u2014 names, dates, amounts, outcomes \u2014 over brevity. Keep the whole reply under 350 words. No headings, "
    "no preamble.";
constexpr std::string_view brief_long_instruction =
    "\n\nThis is a long conversation, so cover its full span. Format your reply exactly as: two or three plain "
    "sentences of overview, then a blank line, then bullet lines each starting with \"\u2022  \" \u2014 one per "
    "distinct topic, event, or decision, enough not to drop a whole subject. Favor concrete details \u2014 names, "
    "dates, amounts, outcomes \u2014 over brevity. Keep the whole reply under 650 words. No headings, no preamble.";

// An error reply's body is kept for its service message up to this size; past it the body is
// still scanned for the words that mean context too long, up to the larger cap, and then let go.
constexpr std::size_t max_error_body_bytes = 1 << 20;
constexpr std::size_t max_error_scan_bytes = std::size_t{16} << 20;
constexpr std::string_view context_words[] = {"context", "too long", "maximum"};

std::string without_trailing_slashes(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

std::string compact(const SortedJson& value) {
  return value.dump(-1, ' ', false, SortedJson::error_handler_t::replace);
}

bool speaks_of_context(std::string_view lowered) {
  return std::any_of(std::begin(context_words), std::end(context_words),
                     [lowered](std::string_view word) { return lowered.find(word) != std::string_view::npos; });
}

// The body of an error reply as it arrives: its beginning kept, the whole scanned for the words.
class ErrorBody {
 public:
  // False once nothing more needs reading: a word was seen, or the scan cap was reached.
  bool take(std::string_view chunk) {
    kept_.append(chunk.substr(0, max_error_body_bytes - std::min(kept_.size(), max_error_body_bytes)));
    chunk = chunk.substr(0, max_error_scan_bytes - scanned_);
    scanned_ += chunk.size();
    // The few bytes before the chunk find a word split across two chunks.
    std::string window = tail_ + util::ascii_lowercase(std::string(chunk));
    if (speaks_of_context(window)) context_ = true;
    tail_ = window.substr(window.size() - std::min(window.size(), longest_word - 1));
    stopped_ = context_ || scanned_ >= max_error_scan_bytes;
    return !stopped_;
  }
  // Whether the reading ended because take() asked for it.
  bool stopped() const { return stopped_; }
  bool context_seen() const { return context_; }
  const std::string& kept() const { return kept_; }

 private:
  static constexpr std::size_t longest_word = 8;
  std::string kept_;
  std::string tail_;
  std::size_t scanned_ = 0;
  bool context_ = false;
  bool stopped_ = false;
};

ModelCallError classify_status(long status, const std::string& body, bool speaks_of_context_later = false) {
  std::optional<std::string> service_message;
  if (const auto document = parse_model_json(body)) service_message = model_string_at(*document, "/error/message");
  if (speaks_of_context_later || speaks_of_context(util::ascii_lowercase(body))) {
    return {ModelCallError::Kind::context_too_long, {}};
  }
  if (service_message) return ModelCallError::failed("provider:" + *service_message);
  if (status == 401 || status == 403) return ModelCallError::failed("cloudAuth");
  if (status == 429) return ModelCallError::failed("cloudRateLimited");
  return ModelCallError::failed("cloudFailed");
}

}  // namespace

std::string_view mode_instruction(std::string_view mode) {
  if (mode == "notes") return notes_instruction;
  if (mode == "brief") return brief_instruction;
  if (mode == "brief-long") return brief_long_instruction;
  return {};
}

AiEngineCfg builtin_cloud_engine() {
  return {"cloud", "anthropic", without_trailing_slashes(model_service_origin()) + "/ai", "claude-haiku-4-5"};
}

ModelRequestForm model_request_form(const AiEngineCfg& engine, std::string_view credential, std::string_view prompt,
                                    std::string_view mode) {
  std::string content(prompt);
  content += mode_instruction(mode);
  const std::string base = without_trailing_slashes(engine.base_url);
  ModelRequestForm form;
  SortedJson body;
  if (is_anthropic(engine)) {
    form.url = base + "/v1/messages";
    form.headers = {{"x-api-key", std::string(credential)},
                    {"anthropic-version", "2023-06-01"},
                    {"content-type", "application/json"}};
    body["model"] = engine.model;
    body["max_tokens"] = 1024;
    body["stream"] = true;
    body["system"] = system_prompt;
    body["messages"] = SortedJson::array({{{"role", "user"}, {"content", content}}});
  } else {
    form.url = base + "/v1/chat/completions";
    form.headers = {{"authorization", "Bearer " + std::string(credential)}, {"content-type", "application/json"}};
    body["model"] = engine.model;
    body["stream"] = true;
    body["messages"] =
        SortedJson::array({{{"role", "system"}, {"content", system_prompt}}, {{"role", "user"}, {"content", content}}});
  }
  form.body = compact(body);
  return form;
}

std::expected<std::string, ModelCallError> stream_model_reply(const AiEngineCfg& engine, std::string_view credential,
                                                              const GenerationCounter& counter,
                                                              std::uint64_t generation, std::string_view prompt,
                                                              std::string_view mode,
                                                              const std::function<void(std::string_view)>& on_delta,
                                                              const ModelClientLimits& limits) {
  if (counter->load() != generation) return std::unexpected(ModelCallError{ModelCallError::Kind::cancelled, {}});
  if (credential.empty()) return std::unexpected(ModelCallError::failed("cloudAuth"));

  auto form = model_request_form(engine, credential, prompt, mode);
  util::HttpRequest request;
  request.method = "POST";
  request.url = std::move(form.url);
  for (auto& [name, value] : form.headers) request.headers.push_back({std::move(name), std::move(value)});
  request.body = std::move(form.body);
  request.connect_timeout = limits.connect_timeout;
  // A redirect is answered like any other status outside 2xx: following it would hand the
  // credential to whatever host it names.
  request.redirects = util::Redirects::refuse;

  ReplyReader reader(is_anthropic(engine), counter, generation, on_delta, limits);
  std::optional<long> error_status;
  ErrorBody error_body;
  util::HttpStreamCallbacks callbacks;
  callbacks.on_head = [&](const util::HttpResponseHead& head) -> std::expected<void, std::string> {
    if (head.status < 200 || head.status > 299) error_status = head.status;
    return {};
  };
  // The transfer asks about once a second, even while nothing arrives, so a stale run or a dead
  // service lets go of the worker without waiting for a line.
  auto last_arrival = std::chrono::steady_clock::now();
  callbacks.keep_going = [&] {
    return !reader.stale() && std::chrono::steady_clock::now() - last_arrival < limits.silence_limit;
  };
  callbacks.on_chunk = [&](std::string_view chunk) -> std::expected<void, std::string> {
    last_arrival = std::chrono::steady_clock::now();
    if (error_status) {
      if (error_body.take(chunk)) return {};
      // Enough to classify: the rest of an endless error body is not waited for.
      return std::unexpected(std::string("error reply read"));
    }
    if (!reader.take(chunk)) return std::unexpected(std::string("reply ended"));
    return {};
  };

  const auto head = util::http_stream_detailed(request, callbacks);
  if (reader.ended()) return std::move(reader).outcome();
  if (!head) {
    using Kind = util::HttpStreamError::Kind;
    if (reader.stale()) return std::unexpected(ModelCallError{ModelCallError::Kind::cancelled, {}});
    if (head.error().kind == Kind::not_sent || head.error().kind == Kind::not_set_up) {
      return std::unexpected(ModelCallError::failed("cloudUnreachable"));
    }
    // An error reply whose body could not be read is classified as if it had none.
    if (error_status && error_body.stopped()) {
      return std::unexpected(classify_status(*error_status, error_body.kept(), error_body.context_seen()));
    }
    if (error_status) return std::unexpected(classify_status(*error_status, ""));
    reader.fail_read();
    return std::move(reader).outcome();
  }
  if (error_status) {
    return std::unexpected(classify_status(*error_status, error_body.kept(), error_body.context_seen()));
  }
  reader.finish();
  return std::move(reader).outcome();
}

}  // namespace vlm::ai
