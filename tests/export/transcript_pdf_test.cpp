// transcript.pdf read back through poppler: the header block, the rule, conversation headings with
// their gaps and the message blocks, for a one-conversation export and an export of every
// conversation.

#include "export/transcript_pdf.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "export/pdf_text_writer.hpp"
#include "export_test_support.hpp"
#include "pdf_read_back.hpp"

namespace vlm::exporting {
namespace {

namespace fs = std::filesystem;
using testing::points_of_mm;

// A long device name: header lines are never wrapped, whatever their length.
const std::string device = "Ann's iPhone " + std::string(90, 'x');

// The two times are milliseconds since the epoch, 2024-01-05 09:20 and 2024-03-01 18:00 UTC, and
// Layout::header_block spells out the resulting range, so both change together. The count is taken
// as given, not derived from any messages: callers pass the number that fits their conversations.
TranscriptHeader fixture_header(std::string conversation, std::uint64_t count) {
  return {device,
          std::move(conversation),
          "archive 00008030-001A2B3C4D5E6F70@2024-05-01_120000",
          format_date_range(1704446400000, 1709316000000),
          "2024-03-05T14:07:09Z",
          count};
}

// Four messages, each for another shape of block: attachments, a missing time with all three flags
// set, a text that wraps, and an empty text. Layout::ann_blocks holds the matching lines in the
// same order and must follow any change here.
std::vector<TranscriptMessage> ann_messages() {
  return {
      {transcript_time(1704446400000),
       transcript_sender(true, std::nullopt),
       "Hello there",
       std::nullopt,
       {"0001.jpg (image/jpeg, 245 KB) - sha256:0123456789ab", "IMG_2.HEIC - not included (not in backup)"}},
      {transcript_time(std::nullopt),
       transcript_sender(false, "+15551230001"),
       "Taken back",
       transcript_flags(true, true, true),
       {}},
      {transcript_time(1709316000000),
       transcript_sender(false, std::nullopt),
       "A long answer that goes on and on, well past the width of one line of the page, so that it wraps.",
       transcript_flags(false, false, true),
       {}},
      {"2024-03-01 18:05", "Me", "", std::nullopt, {}},
  };
}

// The expected lines and their baselines, laid out as the transcript does on one page.
struct Layout {
  struct Line {
    std::string text;
    bool bold;
    float y_mm;
  };
  // The baseline of the next line, in millimetres from the bottom of the page. line() records it
  // before moving down: the title stands at 245.2, the cursor drops to 240.8, and the gap of 2.64
  // puts the device line at 238.16. Nothing here starts a new page, so the fixtures must fit on
  // one.
  float cursor = pdf_layout::top_cursor_mm;
  std::vector<Line> lines;

  void line(std::string text, bool bold = false) {
    lines.push_back({std::move(text), bold, cursor});
    cursor -= pdf_layout::line_pitch_mm;
  }
  void gap() { cursor -= pdf_layout::block_gap_mm; }

  void header_block(const std::string& conversation, std::uint64_t count) {
    line("MESSAGE TRANSCRIPT", true);
    gap();
    line("Device:        " + device);
    line("Conversation:  " + conversation);
    line("Source:        archive 00008030-001A2B3C4D5E6F70@2024-05-01_120000");
    line("Date range:    2024-01-05 - 2024-03-01");
    line("Messages:      " + std::to_string(count));
    line("Generated:     2024-03-05T14:07:09Z (UTC)");
    gap();
    line(std::string(86, '-'));
    gap();
  }
  // In each block the flags come before the text and the attachments after it, all indented by two
  // columns, and a gap closes the block. The last message has no text, flags or attachments, so
  // its head stands alone without a blank line.
  void ann_blocks() {
    line("[2024-01-05 09:20] Me:", true);
    line("  Hello there");
    line("  [attachment] 0001.jpg (image/jpeg, 245 KB) - sha256:0123456789ab");
    line("  [attachment] IMG_2.HEIC - not included (not in backup)");
    gap();
    line("[unknown time] +15551230001:", true);
    line("  (deleted on device; removed by sender)");
    line("  Taken back");
    gap();
    line("[2024-03-01 18:00] Unknown:", true);
    line("  (edited)");
    // The text has 84 columns beside the indent. Up to "so" it takes 82, and " that" would make it
    // 87, so the break falls there.
    line("  A long answer that goes on and on, well past the width of one line of the page, so");
    line("  that it wraps.");
    gap();
    line("[2024-03-01 18:05] Me:", true);
    gap();
  }
};

// poppler joins a line's words with one space; the indent shows as the line's start.
std::string words_of(std::string_view text) {
  std::string words;
  for (const char c : text) {
    // Skips a space at the start or after another one, so "Messages:      4" becomes "Messages:
    // 4". At most one space can then be left at the end.
    if (c == ' ' && (words.empty() || words.back() == ' ')) continue;
    words += c;
  }
  if (!words.empty() && words.back() == ' ') words.pop_back();
  return words;
}

void expect_transcript(const std::vector<std::uint8_t>& bytes, const Layout& layout, const std::string& header) {
  const auto document = testing::read_pdf(std::string(bytes.begin(), bytes.end()));
  ASSERT_TRUE(document) << document.error();
  EXPECT_EQ(document->title, "Velmarinth: Message Transcript");
  ASSERT_EQ(document->pages.size(), 1u);
  const auto& lines = document->pages[0].lines;
  ASSERT_EQ(lines.size(), 2 + layout.lines.size());
  // The long device name runs past the page edge, where poppler stops reading.
  EXPECT_TRUE(words_of(header).starts_with(lines.front().text)) << lines.front().text;
  // An empty or very short text would pass the prefix check above, so a minimum length is required
  // too.
  EXPECT_GT(lines.front().text.size(), 100u);
  EXPECT_EQ(lines.back().text, "Page 1");
  for (std::size_t i = 0; i < layout.lines.size(); ++i) {
    const auto& expected = layout.lines[i];
    SCOPED_TRACE("line " + std::to_string(i) + ": " + expected.text);
    const std::size_t indent = expected.text.find_first_not_of(' ');
    const std::string words = words_of(expected.text);
    // Only the device line, 118 characters long, takes this branch; it is cut at the page edge, so
    // what was read must be a prefix. The rule has exactly 86 characters and is compared in full.
    if (expected.text.size() > 86) {
      EXPECT_TRUE(words.starts_with(lines[1 + i].text)) << lines[1 + i].text;
    } else {
      EXPECT_EQ(lines[1 + i].text, words);
    }
    // words_of drops the indent, so it is checked here as a position: two columns are 10.84
    // points, which puts an indented line at 82.84.
    EXPECT_NEAR(lines[1 + i].x, points_of_mm(25.4) + static_cast<double>(indent) * testing::column_pt, 0.01);
    // poppler's line box is that of the Latin face only where the line holds nothing else.
    const bool latin = std::ranges::all_of(expected.text, [](char c) { return (c & 0x80) == 0; });
    EXPECT_NEAR(lines[1 + i].y, points_of_mm(expected.y_mm), latin ? 0.01 : 1.0);
  }
}

TEST(TranscriptPdf, OneConversationWithoutHeading) {
  auto pdf = write_transcript_pdf(fixture_header("Ann Example", 4), {{std::nullopt, ann_messages()}});
  ASSERT_TRUE(pdf) << pdf.error();
  Layout layout;
  layout.header_block("Ann Example", 4);
  layout.ann_blocks();
  // The page header joins device and conversation with a middle dot.
  expect_transcript(*pdf, layout, "Velmarinth transcript: " + device + " \u00B7 Ann Example");

  testing::TempDir dir;
  const fs::path file = dir.path() / "transcript.pdf";
  testing::write_file(file, std::string(pdf->begin(), pdf->end()));
  const std::string text = testing::run_poppler({"pdftotext", "-raw", file.string(), "-"});
  // The device line runs past the page edge (where poppler stops reading) instead of wrapping.
  EXPECT_NE(text.find("MESSAGE TRANSCRIPT\nDevice: Ann's iPhone xxxx"), std::string::npos) << text;
  EXPECT_NE(text.find("xxxx\nConversation: Ann Example\n"), std::string::npos) << text;
  EXPECT_NE(text.find("(deleted on device; removed by sender)"), std::string::npos) << text;
  // ann_messages sets all three flags on this message, but a removed message does not also show as
  // edited.
  EXPECT_EQ(text.find("removed by sender; edited"), std::string::npos) << text;
}

TEST(TranscriptPdf, EveryConversationWithHeadings) {
  std::vector<TranscriptMessage> club = {
      {"2024-02-10 12:00", "bob@example.com", "See you \u00E0 8 \U0001F389", std::nullopt, {}}};
  // Five messages are Ann's four and the one of the book club.
  auto pdf = write_transcript_pdf(fixture_header("2 conversations", 5),
                                  {{"Ann Example", ann_messages()}, {"Book club", club}});
  ASSERT_TRUE(pdf) << pdf.error();
  Layout layout;
  layout.header_block("2 conversations", 5);
  // A heading brings a gap of its own on top of the one that closed the rule or the block before
  // it, so two gaps, 5.28 mm, lie above it and one below.
  layout.gap();
  layout.line("=== Ann Example ===", true);
  layout.gap();
  layout.ann_blocks();
  layout.gap();
  layout.line("=== Book club ===", true);
  layout.gap();
  layout.line("[2024-02-10 12:00] bob@example.com:", true);
  layout.line("  See you \u00E0 8 \U0001F389");
  layout.gap();
  expect_transcript(*pdf, layout, "Velmarinth transcript: " + device + " \u00B7 2 conversations");
}

TEST(TranscriptPdf, NoConversationsLeavesTheHeaderAndRule) {
  TranscriptHeader header = fixture_header("1 conversations", 0);
  header.date_range = format_date_range(std::nullopt, std::nullopt);
  auto pdf = write_transcript_pdf(header, {});
  ASSERT_TRUE(pdf) << pdf.error();
  const auto document = testing::read_pdf(std::string(pdf->begin(), pdf->end()));
  ASSERT_TRUE(document) << document.error();
  const auto& lines = document->pages.at(0).lines;
  ASSERT_EQ(lines.size(), 2u + 8u);
  EXPECT_EQ(lines[5].text, "Date range: n/a");
  EXPECT_EQ(lines[6].text, "Messages: 0");
  EXPECT_EQ(lines[8].text, std::string(86, '-'));
  // The rule spans the 86 columns of the text.
  EXPECT_NEAR(lines[8].right - lines[8].x, 86 * testing::column_pt, 0.05);
}

TEST(TranscriptPdf, MessageValues) {
  // One missing end makes the whole range "n/a", while an end too far out to be a date turns into
  // "?" and leaves the other end readable.
  EXPECT_EQ(format_date_range(1704446400000, std::nullopt), "n/a");
  EXPECT_EQ(format_date_range(std::nullopt, 1704446400000), "n/a");
  EXPECT_EQ(format_date_range(1704446400000, 1709316000000), "2024-01-05 - 2024-03-01");
  EXPECT_EQ(format_date_range(std::numeric_limits<std::int64_t>::min(), 0), "? - 1970-01-01");

  // Times round down to the minute, before the epoch too: rounding towards zero would give
  // 1970-01-01 00:00 here.
  EXPECT_EQ(transcript_time(-1), "1969-12-31 23:59");
  EXPECT_EQ(transcript_time(std::numeric_limits<std::int64_t>::max()), "unknown time");
  EXPECT_EQ(transcript_sender(true, "+1555"), "Me");
  EXPECT_EQ(transcript_sender(false, "+1555"), "+1555");

  struct Flags {
    bool deleted, removed, edited;
    std::optional<std::string> text;
    bool part_unsent = false;
    bool scheduled = false;
  };
  // The rows fix the order of the parts, joined by "; ", and that removal hides both "edited" and
  // "part unsent" but not "deleted on device". With no flag set the result is nullopt, not an
  // empty string.
  const Flags flags[] = {
      {false, false, false, std::nullopt},
      {true, false, false, "deleted on device"},
      {false, true, true, "removed by sender"},
      {false, false, true, "edited"},
      {true, false, true, "deleted on device; edited"},
      {true, true, false, "deleted on device; removed by sender"},
      {false, false, false, "part unsent", true},
      {false, false, true, "edited; part unsent", true},
      {false, true, false, "removed by sender", true},
      {false, false, false, "scheduled, not sent yet", false, true},
  };
  for (const auto& f : flags) {
    EXPECT_EQ(transcript_flags(f.deleted, f.removed, f.edited, f.part_unsent, f.scheduled), f.text)
        << f.deleted << f.removed << f.edited << f.part_unsent << f.scheduled;
  }
}

}  // namespace
}  // namespace vlm::exporting
