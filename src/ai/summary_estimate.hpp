#pragma once
// The two answers of the summary dialog: how much a summary would cover, and which engine answers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/app_handle.hpp"
#include "util/json.hpp"

namespace vlm::ai {

struct SummaryEstimate {
  std::uint64_t messages = 0;            // records in the range, reactions and removed ones included
  std::uint64_t chars = 0;               // transcript bytes, one more per line for its break
  std::optional<std::int64_t> first_ms;  // of the whole conversation
  std::optional<std::int64_t> last_ms;
};

Json to_json(const SummaryEstimate& estimate);

std::expected<SummaryEstimate, std::string> estimate_summary(const host::AppHandle& app, std::string_view udid,
                                                             std::int64_t chat_id, std::optional<std::int64_t> from_ms,
                                                             std::optional<std::int64_t> to_ms);

// {usable, effective, provider_label, needs_consent, credential, credential_file}: the first four
// are the same on every call; `credential` tells whether a usable credential file is there now,
// so the page can say so before the user consents, and `credential_file` is where it belongs
// (null when the configuration folder is unknown).
Json ai_engine_status();

}  // namespace vlm::ai
