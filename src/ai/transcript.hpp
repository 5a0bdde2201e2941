#pragma once
// The text form of a conversation that the model reads: day headers and one line per message, and
// one context line with the count, the people and the days. Local time, English names.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "messages/contacts.hpp"
#include "messages/message_list.hpp"

namespace vlm::ai {

// The dated messages within the bounds (both inclusive), in their order.
std::vector<messages::ChatMessage> filter_by_date_range(const std::vector<messages::ChatMessage>& messages,
                                                        std::optional<std::int64_t> from_ms,
                                                        std::optional<std::int64_t> to_ms);

std::vector<std::string> render_transcript_lines(const std::vector<messages::ChatMessage>& messages,
                                                 const messages::ContactMap& contacts);

// "Context: {count} messages between {participants}{range}."
std::string build_summary_context(const std::vector<messages::ChatMessage>& messages,
                                  const messages::ContactMap& contacts);

// A local date as "%b %e, %Y".
std::string format_summary_date(const std::tm& local);

// Unix milliseconds in the computer's time zone; none when the calendar or the zone cannot say.
std::optional<std::tm> local_time_of(std::int64_t unix_ms);

}  // namespace vlm::ai
