/*
 * Converts the engine record from JSON and back, carrying only its four texts, so other keys in
 * the input do not reappear in the output.
 */
#include "archive/ai_engine_cfg.hpp"

#include <fmt/core.h>

namespace vlm::archive {

std::expected<AiEngineCfg, std::string> ai_engine_cfg_from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("the engine record is not an object"));
  AiEngineCfg engine;
  // Fields are checked in this order and the first missing or non-text one ends the reading, so
  // the error names that one alone. Empty texts are accepted.
  const std::pair<const char*, std::string*> fields[] = {
      {"kind", &engine.kind}, {"provider", &engine.provider}, {"base_url", &engine.base_url}, {"model", &engine.model}};
  for (const auto& [name, target] : fields) {
    const auto found = value.find(name);
    if (found == value.end()) return std::unexpected(fmt::format("missing field `{}`", name));
    if (!found->is_string()) return std::unexpected(fmt::format("`{}` is not a text", name));
    *target = found->get<std::string>();
  }
  return engine;
}

Json to_json(const AiEngineCfg& engine) {
  Json out = Json::object();
  out["kind"] = engine.kind;
  out["provider"] = engine.provider;
  out["base_url"] = engine.base_url;
  out["model"] = engine.model;
  return out;
}

}  // namespace vlm::archive
