#pragma once
// transcript.pdf of a verified export: a header block, a rule, optional conversation headings and
// one block per message, through PdfTextWriter. The records are filled by the package
// builder and printed as they are.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vlm::exporting {

struct TranscriptHeader {
  std::string device;
  std::string conversation;
  std::string source;
  std::string date_range;
  std::string generated;
  std::uint64_t message_count = 0;
};

struct TranscriptMessage {
  std::string time;                      // "%Y-%m-%d %H:%M" UTC, or "unknown time"
  std::string sender;                    // "Me", the handle, or "Unknown"
  std::string text;                      // empty when the message has none
  std::optional<std::string> flags;      // e.g. "deleted on device; removed by sender"
  std::vector<std::string> attachments;  // one ready-made line each
};

struct TranscriptConversation {
  std::optional<std::string> heading;  // present when every conversation is exported
  std::vector<TranscriptMessage> messages;
};

inline constexpr const char* transcript_title = "Velmarinth: Message Transcript";

// The PDF bytes, or the PDF writer's error text.
std::expected<std::vector<std::uint8_t>, std::string> write_transcript_pdf(
    const TranscriptHeader& header, const std::vector<TranscriptConversation>& conversations);

// The values of a TranscriptMessage as the package builder fills them from a message.
// "%Y-%m-%d %H:%M" in UTC; "unknown time" without a date or when it cannot be written.
std::string transcript_time(std::optional<std::int64_t> date_ms);
// "Me" for a message sent from the device, else the sender's handle, else "Unknown".
std::string transcript_sender(bool is_from_me, const std::optional<std::string>& sender);
// "deleted on device", then "removed by sender" or, only when not removed, "edited" and "part
// unsent", then "scheduled, not sent yet", joined by "; "; none when no word applies.
std::optional<std::string> transcript_flags(bool deleted_on_device, bool removed_by_sender, bool edited,
                                            bool part_unsent = false, bool scheduled = false);

// "<first day> - <last day>" in UTC ("?" for a day that cannot be written); "n/a" when either
// time is absent.
std::string format_date_range(std::optional<std::int64_t> first_ms, std::optional<std::int64_t> last_ms);

}  // namespace vlm::exporting
