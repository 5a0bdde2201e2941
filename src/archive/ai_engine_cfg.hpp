#pragma once
// The summary engine record that settings.json carries for the AI summaries: read and written
// back with the values read, never created or changed by storage management.

#include <expected>
#include <string>

#include "util/json.hpp"

namespace vlm::archive {

struct AiEngineCfg {
  std::string kind;
  std::string provider;
  std::string base_url;
  std::string model;

  bool operator==(const AiEngineCfg&) const = default;
};

// All four fields are required texts; other keys are ignored.
std::expected<AiEngineCfg, std::string> ai_engine_cfg_from_json(const Json& value);

// The four fields in declaration order.
Json to_json(const AiEngineCfg& engine);

}  // namespace vlm::archive
