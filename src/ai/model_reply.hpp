#pragma once
// The reader of a model service's streamed reply: the body split into lines, each read as a
// server-sent event line, within the limits on a line, the reply and the whole body.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ai/model_client.hpp"
#include "util/text.hpp"

namespace vlm::ai {

// A JSON document of the service, or none when it does not parse.
std::optional<nlohmann::json> parse_model_json(std::string_view text);

// The string at a JSON pointer, when the document has one there.
std::optional<std::string> model_string_at(const nlohmann::json& document, const char* pointer);

bool is_anthropic(const AiEngineCfg& engine);

// `anthropic`: the reply is in the Anthropic event form, else the OpenAI one.
class ReplyReader {
 public:
  ReplyReader(bool anthropic, const GenerationCounter& counter, std::uint64_t generation,
              const std::function<void(std::string_view)>& on_delta, const ModelClientLimits& limits)
      : anthropic_(anthropic), counter_(counter), generation_(generation), on_delta_(on_delta), limits_(limits) {}

  // False once the reply has reached its end (the outcome is then set).
  bool take(std::string_view chunk) {
    received_ += chunk.size();
    if (received_ > limits_.max_stream_bytes) return give_up();
    pending_.append(chunk);
    std::size_t start = 0;
    for (;;) {
      // Only the bytes not searched before: a long line costs its length once, not once per chunk.
      const auto end = pending_.find('\n', scanned_);
      if (end == std::string::npos) {
        scanned_ = pending_.size();
        break;
      }
      if (end - start > limits_.max_line_bytes) return give_up();
      std::string_view line(pending_.data() + start, end - start);
      start = end + 1;
      scanned_ = start;
      if (!read_line(line)) {
        pending_.clear();
        return false;
      }
    }
    pending_.erase(0, start);
    scanned_ -= start;
    if (pending_.size() > limits_.max_line_bytes) return give_up();
    return true;
  }

  // The body ended cleanly: a last line without its line feed still counts.
  void finish() {
    if (outcome_) return;
    if (!pending_.empty() && !read_line(pending_)) return;
    end_of_reply();
  }

  // The body broke off: whatever came stays forwarded, but the reply is not whole.
  void fail_read() {
    if (outcome_) return;
    if (stale()) {
      outcome_ = std::unexpected(ModelCallError{ModelCallError::Kind::cancelled, {}});
      return;
    }
    outcome_ = std::unexpected(ModelCallError::failed("cloudFailed"));
  }

  bool stale() const { return counter_->load() != generation_; }
  bool ended() const { return outcome_.has_value(); }
  std::expected<std::string, ModelCallError> outcome() && { return std::move(*outcome_); }

 private:
  bool read_line(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (stale()) {
      outcome_ = std::unexpected(ModelCallError{ModelCallError::Kind::cancelled, {}});
      return false;
    }
    if (!util::is_valid_utf8(line)) {
      outcome_ = std::unexpected(ModelCallError::failed("cloudFailed"));
      return false;
    }
    if (line.size() < 5 || !line.starts_with("data:")) return true;
    const std::string_view data = util::trim(line.substr(5));
    if (data == "[DONE]") {
      end_of_reply();
      return false;
    }
    const auto event = parse_model_json(data);
    if (!event) return true;
    if (event->is_object() && event->contains("type") && (*event)["type"] == "error") {
      const auto message = model_string_at(*event, "/error/message");
      outcome_ = std::unexpected(ModelCallError::failed(message ? "provider:" + *message : "cloudFailed"));
      return false;
    }
    const auto piece = model_string_at(*event, anthropic_ ? "/delta/text" : "/choices/0/delta/content");
    if (piece && reply_.size() + piece->size() > limits_.max_reply_bytes) return give_up();
    if (piece && !piece->empty()) {
      reply_ += *piece;
      if (on_delta_) on_delta_(*piece);
    }
    return true;
  }

  bool give_up() {
    pending_.clear();
    outcome_ = std::unexpected(ModelCallError::failed("cloudFailed"));
    return false;
  }

  void end_of_reply() {
    if (reply_.empty()) {
      outcome_ = std::unexpected(ModelCallError::failed("cloudFailed"));
    } else {
      outcome_ = std::move(reply_);
    }
  }

  bool anthropic_;
  const GenerationCounter& counter_;
  std::uint64_t generation_;
  const std::function<void(std::string_view)>& on_delta_;
  const ModelClientLimits& limits_;
  std::uint64_t received_ = 0;
  std::size_t scanned_ = 0;  // pending_ holds no line feed before this
  std::string pending_;
  std::string reply_;
  std::optional<std::expected<std::string, ModelCallError>> outcome_;
};

}  // namespace vlm::ai
