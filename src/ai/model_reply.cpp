/*
 * Reads model service JSON so that malformed text, a missing path or a non-string value gives
 * nullopt.
 */
#include "ai/model_reply.hpp"

namespace vlm::ai {

std::optional<nlohmann::json> parse_model_json(std::string_view text) {
  // With exceptions off, a parse error yields a discarded value instead of a throw.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::string> model_string_at(const nlohmann::json& document, const char* pointer) {
  const nlohmann::json::json_pointer where(pointer);
  if (!document.contains(where)) return std::nullopt;
  const auto& value = document.at(where);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

bool is_anthropic(const AiEngineCfg& engine) { return engine.provider == "anthropic"; }

}  // namespace vlm::ai
