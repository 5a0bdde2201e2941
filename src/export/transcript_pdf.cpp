/*
 * Lays out the message transcript as a PDF and makes the text values that go into it.
 * write_transcript_pdf sends everything through one PdfTextWriter in reading order: header block,
 * rule, then each conversation's messages, and the finished bytes come out at the end. The
 * transcript_ functions and format_date_range keep no state and turn raw message values into the
 * strings the records hold.
 */
#include "export/transcript_pdf.hpp"

#include <fmt/format.h>

#include "export/pdf_text_writer.hpp"
#include "util/utc_time.hpp"

namespace vlm::exporting {

namespace {

constexpr std::size_t body_indent = 2;

// Moves only the cursor, so two calls in a row add up to 5.28 mm.
void gap(PdfTextWriter& writer) { writer.vertical_cursor -= pdf_layout::block_gap_mm; }

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> write_transcript_pdf(
    const TranscriptHeader& header, const std::vector<TranscriptConversation>& conversations) {
  // The new writer already stands on page 1 with its header and footer, so no page is started
  // here.
  auto created =
      pdf_writer_new(transcript_title, "Velmarinth transcript: " + header.device + " \u00B7 " + header.conversation);
  if (!created) return std::unexpected(created.error());
  // Refers into created, which has to live until pdf_writer_finish has consumed it.
  PdfTextWriter& writer = *created;

  pdf_writer_line(writer, "MESSAGE TRANSCRIPT", Weight::bold);
  gap(writer);
  // The labels are padded to 15 columns so that the values line up in the monospaced face.
  pdf_writer_line(writer, "Device:        " + header.device);
  pdf_writer_line(writer, "Conversation:  " + header.conversation);
  pdf_writer_line(writer, "Source:        " + header.source);
  pdf_writer_line(writer, "Date range:    " + header.date_range);
  pdf_writer_line(writer, fmt::format("Messages:      {}", header.message_count));
  pdf_writer_line(writer, "Generated:     " + header.generated + " (UTC)");
  gap(writer);
  pdf_writer_line(writer, std::string(pdf_layout::wrap_width, '-'));
  gap(writer);

  for (const auto& conversation : conversations) {
    if (conversation.heading) {
      // Comes on top of the gap left by the rule or the previous message, which sets a heading
      // further apart than a message.
      gap(writer);
      pdf_writer_line(writer, "=== " + *conversation.heading + " ===", Weight::bold);
      gap(writer);
    }
    for (const auto& message : conversation.messages) {
      pdf_writer_line(writer, "[" + message.time + "] " + message.sender + ":", Weight::bold);
      if (message.flags) pdf_writer_wrap(writer, "(" + *message.flags + ")", body_indent);
      if (!message.text.empty()) pdf_writer_wrap(writer, message.text, body_indent);
      for (const auto& attachment : message.attachments) {
        pdf_writer_wrap(writer, "[attachment] " + attachment, body_indent);
      }
      gap(writer);
    }
  }
  return pdf_writer_finish(std::move(writer));
}

std::string transcript_time(std::optional<std::int64_t> date_ms) {
  if (!date_ms) return "unknown time";
  return util::format_utc(*date_ms, util::utc_minute_pattern).value_or("unknown time");
}

std::string transcript_sender(bool is_from_me, const std::optional<std::string>& sender) {
  if (is_from_me) return "Me";
  return sender.value_or("Unknown");
}

std::optional<std::string> transcript_flags(bool deleted_on_device, bool removed_by_sender, bool edited,
                                            bool part_unsent, bool scheduled) {
  std::string flags;
  // The separator goes in front of every word but the first: deleted, removed and edited together
  // give "deleted on device; removed by sender", since removal hides the edit.
  const auto add = [&flags](std::string_view word) {
    if (!flags.empty()) flags += "; ";
    flags += word;
  };
  if (deleted_on_device) add("deleted on device");
  if (removed_by_sender) {
    add("removed by sender");
  } else {
    if (edited) add("edited");
    if (part_unsent) add("part unsent");
  }
  if (scheduled) add("scheduled, not sent yet");
  if (flags.empty()) return std::nullopt;
  return flags;
}

std::string format_date_range(std::optional<std::int64_t> first_ms, std::optional<std::int64_t> last_ms) {
  if (!first_ms || !last_ms) return "n/a";
  // When both times fall on one day, that day is printed on both sides of the dash.
  return util::format_day(*first_ms) + " - " + util::format_day(*last_ms);
}

}  // namespace vlm::exporting
