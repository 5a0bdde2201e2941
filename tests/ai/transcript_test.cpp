// The transcript lines and the context line, in two time zones, and the date-range filter.

#include <gtest/gtest.h>

#include "ai/transcript.hpp"
#include "ai_test_support.hpp"

namespace vlm::ai {
namespace {

using namespace testing;
using messages::ChatMessage;
using messages::ContactMap;
using messages::ContactSummary;
using messages::Reaction;

using Lines = std::vector<std::string>;

// Two handles carry the summary with id 1, so Ann can be reached by number or by address and must
// still count as one person. A handle that is not a key here is printed as it stands.
const ContactMap contacts = {{"+15551230001", ContactSummary{1, "Ann"}},
                             {"ann@example.com", ContactSummary{1, "Ann"}},
                             {"+15551230002", ContactSummary{2, "Bob"}}};
// A handle, not a display name. "Ann" reaches the expected lines only through the lookup in
// contacts; with an empty map the number itself is printed.
constexpr const char* ann = "+15551230001";

struct LineCase {
  const char* name;
  ChatMessage message;
  std::string line;
};

// Each message is rendered alone, so the result must be exactly two entries, the day header and
// the message line. The UTC zone object has to live through the whole test, because the renderer
// is given no zone argument.
TEST(SummaryTranscript, MessageLinesAndMarkers) {
  const TimeZone utc("UTC");
  // The two spaces before the 5 are padding for a one-digit day, not a typing slip.
  const std::string day = "[Tuesday, Mar  5, 2024]";
  const LineCase cases[] = {
      {"image without text", message_from(ann, "", tue_1507_utc, {"image/jpeg"}), "Ann (03:07 PM):  [photo]"},
      {"image, text absent", message_from(ann, std::nullopt, tue_1507_utc, {"image/heic"}), "Ann (03:07 PM):  [photo]"},
      {"nothing at all", message_from(ann, std::nullopt, tue_1507_utc), "Ann (03:07 PM):"},
      {"trailing space kept before a marker", message_from(ann, "look  ", tue_1507_utc, {"image/png"}),
       "Ann (03:07 PM): look   [photo]"},
      {"trailing space trimmed", message_from(ann, "look \t\u00a0", tue_1507_utc), "Ann (03:07 PM): look"},
      {"leading space kept", message_from(ann, "  look", tue_1507_utc), "Ann (03:07 PM):   look"},
      {"line break stays inside", message_from(ann, "one\ntwo", tue_1507_utc), "Ann (03:07 PM): one\ntwo"},
      {"type shorter than six bytes", message_from(ann, "x", tue_1507_utc, {"image"}),
       "Ann (03:07 PM): x [attachment]"},
      {"upper-case type", message_from(ann, "x", tue_1507_utc, {"IMAGE/PNG"}), "Ann (03:07 PM): x [attachment]"},
      {"type absent", message_from(ann, "x", tue_1507_utc, {std::nullopt}), "Ann (03:07 PM): x [attachment]"},
      {"bare video/", message_from(ann, "x", tue_1507_utc, {"video/"}), "Ann (03:07 PM): x [video]"},
      {"audio and other", message_from(ann, "x", tue_1507_utc, {"audio/amr", "application/pdf"}),
       "Ann (03:07 PM): x [audio message] [attachment]"},
      {"3gpp beside another video", message_from(ann, "x", tue_1507_utc, {"video/3gpp", "video/quicktime"}),
       "Ann (03:07 PM): x [video]"},
      {"two 3gpp videos", message_from(ann, "x", tue_1507_utc, {"video/3gpp", "video/3gpp"}),
       "Ann (03:07 PM): x [video] [video]"},
      {"second handle of a contact", message_from("ann@example.com", "x", tue_1507_utc), "Ann (03:07 PM): x"},
      {"handle not in the map", message_from("+15550000000", "x", tue_1507_utc), "+15550000000 (03:07 PM): x"},
      {"from me", message_from(std::nullopt, "x", tue_1507_utc), "Me (03:07 PM): x"},
  };
  // A line break in the text must not split the entry: "one\ntwo" is still one element after the
  // header.
  for (const auto& c : cases) {
    EXPECT_EQ(render_transcript_lines({c.message}, contacts), (Lines{day, c.line})) << c.name;
  }

  // A message without a handle reads as "Me" while is_from_me is set. Clearing the flag leaves no
  // sender at all, which is the case that gives "Unknown".
  ChatMessage unknown = message_from(std::nullopt, "x", tue_1507_utc);
  unknown.is_from_me = false;
  EXPECT_EQ(render_transcript_lines({unknown}, contacts), (Lines{day, "Unknown (03:07 PM): x"}));
  // Without a date there is no day header and the parentheses stay empty, so the list has one
  // entry instead of two.
  EXPECT_EQ(render_transcript_lines({message_from(std::nullopt, std::nullopt, std::nullopt)}, contacts),
            (Lines{"Me ():"}));
  // Midnight and noon on the 12-hour clock; a day below ten is padded with a space.
  EXPECT_EQ(render_transcript_lines({message_from(ann, "a", 1704067200000), message_from(ann, "b", 1704110400000)}, {}),
            (Lines{"[Monday, Jan  1, 2024]", "+15551230001 (12:00 AM): a", "+15551230001 (12:00 PM): b"}));
}

// The same instants are rendered in two zones. 23:30 and 00:10 UTC fall on different days in UTC
// but on the same Tuesday in Los Angeles, so both the headers and the end date of the context line
// must follow the zone in force.
TEST(SummaryTranscript, DayHeadersFollowTheLocalDay) {
  // The reaction has readable text, so it can't be left out merely for being empty; its reaction
  // field has to decide.
  ChatMessage reaction = message_from(ann, "Loved “x”", tue_2330_utc);
  reaction.reaction = Reaction{"loved", std::nullopt, false, std::nullopt};
  ChatMessage removed = message_from(ann, std::nullopt, tue_2330_utc);
  removed.was_removed = true;
  // Has text and a sender like a normal message, so only the flag can keep "gone" out of the
  // transcript.
  ChatMessage deleted = message_from(ann, "gone", tue_2330_utc);
  deleted.is_deleted = true;
  // Of these six messages three are rendered: late, undated and early. The context line must count
  // the same three, or the stated number would not match the transcript below it.
  const std::vector<ChatMessage> conversation = {message_from(ann, "late", tue_2330_utc),
                                                 reaction,
                                                 removed,
                                                 deleted,
                                                 message_from(ann, "undated", std::nullopt),
                                                 message_from(std::nullopt, "early", wed_0010_utc)};
  {
    const TimeZone utc("UTC");
    // The undated line opens no header and does not disturb the current day; the next header
    // appears when "early" moves to Wednesday.
    EXPECT_EQ(render_transcript_lines(conversation, contacts),
              (Lines{"[Tuesday, Mar  5, 2024]", "Ann (11:30 PM): late", "Ann (): undated", "[Wednesday, Mar  6, 2024]",
                     "Me (12:10 AM): early"}));
    EXPECT_EQ(build_summary_context(conversation, contacts),
              "Context: 3 messages between you and Ann, Mar  5, 2024 \u2013 Mar  6, 2024.");
  }
  {
    // Eight hours behind UTC on this date: 23:30 becomes 03:30 PM and 00:10 becomes 04:10 PM, both
    // on March 5. The separate block ends the UTC object's life before this one starts.
    const TimeZone los_angeles("America/Los_Angeles");
    EXPECT_EQ(render_transcript_lines(conversation, contacts),
              (Lines{"[Tuesday, Mar  5, 2024]", "Ann (03:30 PM): late", "Ann (): undated", "Me (04:10 PM): early"}));
    // A conversation within one day still prints both ends of the range, with the same date twice.
    EXPECT_EQ(build_summary_context(conversation, contacts),
              "Context: 3 messages between you and Ann, Mar  5, 2024 \u2013 Mar  5, 2024.");
  }
}

// The line counts messages but names people, leaving out the user. Dates are left out when no
// message has one, and "messages" stays plural even for a count of one.
TEST(SummaryTranscript, ContextLine) {
  const TimeZone utc("UTC");
  // The fixed time keeps the date part the same, so these cases differ only in their senders.
  // Handles such as "A" are not in contacts and appear as their own names.
  const auto from = [](const char* handle) { return message_from(handle, "x", tue_1507_utc); };
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    std::string context;
  };
  // Up to four other people are named in full. With five, the first three are named and the rest
  // counted: 5 - 3 gives "2 others". A second message from "A" raises the message count to 5 but
  // not the number of people.
  const Case cases[] = {
      {"nothing", {}, "Context: 0 messages between you."},
      {"only me",
       {message_from(std::nullopt, "x", tue_1507_utc)},
       "Context: 1 messages between you, Mar  5, 2024 \u2013 Mar  5, 2024."},
      {"one message from Ann",
       {from(ann)},
       "Context: 1 messages between you and Ann, Mar  5, 2024 \u2013 Mar  5, 2024."},
      {"undated",
       {message_from(ann, "a", std::nullopt), message_from(ann, "b", std::nullopt)},
       "Context: 2 messages between you and Ann."},
      {"one person through two handles",
       {from(ann), from("ann@example.com"), from("+15551230002")},
       "Context: 3 messages between you and Ann, Bob, Mar  5, 2024 \u2013 Mar  5, 2024."},
      {"four others",
       {from("A"), from("B"), from("C"), from("D"), from("A")},
       "Context: 5 messages between you and A, B, C, D, Mar  5, 2024 \u2013 Mar  5, 2024."},
      {"five others",
       {from("A"), from("B"), from("C"), from("D"), from("E")},
       "Context: 5 messages between you, A, B, C, and 2 others, Mar  5, 2024 \u2013 Mar  5, 2024."},
  };
  for (const auto& c : cases) EXPECT_EQ(build_summary_context(c.messages, contacts), c.context) << c.name;
}

// Both bounds are inclusive and either may be absent. The undated message is dropped in each of
// these calls, even when the range covers every dated one.
TEST(SummaryTranscript, DateRangeFilter) {
  const std::vector<ChatMessage> conversation = {message_from(ann, "a", 1000),
                                                 message_from(ann, "undated", std::nullopt),
                                                 message_from(ann, "b", 2000), message_from(ann, "c", 3000)};
  // Reduces the kept messages to their texts, so the comparisons check the order as well as the
  // choice.
  const auto texts = [](const std::vector<ChatMessage>& kept) {
    std::vector<std::string> out;
    for (const auto& message : kept) out.push_back(message.text.value_or(""));
    return out;
  };
  // "b" sits exactly on the bound at 2000 and must stay, here as the lower bound and in the next
  // check as the upper one.
  EXPECT_EQ(texts(filter_by_date_range(conversation, 2000, std::nullopt)), (Lines{"b", "c"}));
  EXPECT_EQ(texts(filter_by_date_range(conversation, std::nullopt, 2000)), (Lines{"a", "b"}));
  EXPECT_EQ(texts(filter_by_date_range(conversation, 1000, 3000)), (Lines{"a", "b", "c"}));
  // One millisecond inside the neighbours: 2000 is just below the range and 3000 just above it, so
  // nothing is left.
  EXPECT_EQ(texts(filter_by_date_range(conversation, 2001, 2999)), Lines{});
}

}  // namespace
}  // namespace vlm::ai
