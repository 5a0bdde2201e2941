// The messages of a conversation for every generation: merged chats, dates, reactions and their
// removals, the edited, retracted and deleted flags, rich-body-only texts and attachment files.

#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures/message_summary.hpp"
#include "messages/message_list.hpp"
#include "messages_test_support.hpp"

namespace vlm::messages {
namespace {

using namespace testing;

// Shared by both sides of the comparison: the expected records carry it as their path, and
// expect_messages puts it over each real path once that file has been checked. The real path
// depends on the sandbox folder, so it cannot be written into an expected record.
constexpr const char* readable = "<a readable copy of the attachment>";

// The two lists must be filled in step: attachments are taken message by message, and each one
// with a path uses up the next entry of attachment_contents. An attachment whose path is null has
// no entry.
struct Expected {
  std::vector<ChatMessage> messages;
  std::vector<Bytes> attachment_contents;  // of every attachment with a path, in list order
};

// Fields not named here keep the defaults of ChatMessage, so a test sets only what makes its
// message special. The guid and the date are derived from the id.
ChatMessage received(std::int64_t id, std::optional<std::string> text, std::string_view sender) {
  return ChatMessage{.id = id,
                     .guid = guid_of_message(id),
                     .text = std::move(text),
                     .is_from_me = false,
                     .date_ms = unix_ms_of_message(id),
                     .sender = std::string(sender)};
}

// As received, but the sender is left at its default: a message from the phone's owner is expected
// to name none.
ChatMessage sent(std::int64_t id, std::optional<std::string> text) {
  return ChatMessage{.id = id,
                     .guid = guid_of_message(id),
                     .text = std::move(text),
                     .is_from_me = true,
                     .date_ms = unix_ms_of_message(id)};
}

// What Ann's merged conversation should hold, whichever of her two chats is asked for. The columns
// of the generation decide which fields can be known; the six messages and their order are the
// same for all generations.
Expected expected_ann(SmsGeneration generation) {
  const auto columns = fixtures::columns_of(generation);
  const bool reactions = columns.associated_type_and_guid;
  Expected e;
  auto m1 = received(1, "Hi from Ann", ann);
  auto m2 = sent(2, "Hello Ann");
  const auto jpeg = jpeg_bytes();
  m2.attachments = {{std::string(jpeg_attachment), "image/jpeg", readable, static_cast<std::int64_t>(jpeg.size())}};
  auto m3 = received(3, "Liked \u201cHello Ann\u201d", ann);
  // Without the columns for type and target, message 3 is still listed, but as plain text with no
  // reaction. With them it keeps its text and also points at message 2.
  if (reactions) m3.reaction = Reaction{"liked", std::nullopt, false, guid_of_message(2)};
  auto m4 = received(4, "Hi via SMS", ann);
  const auto caf = caf_bytes();
  m4.attachments = {{std::string(caf_attachment), "audio/x-caf", readable, static_cast<std::int64_t>(caf.size())}};
  auto m5 = received(5, "Removed a like from \u201cHello Ann\u201d", ann);
  // Same kind and target as message 3. Only the third field, the removal flag, differs, and both
  // messages stay in the list; the removal does not cancel the earlier one.
  if (reactions) m5.reaction = Reaction{"liked", std::nullopt, true, guid_of_message(2)};
  auto m13 = sent(13, "Deleted but still joined");
  // Its join to the chat is still there, so it is listed for every generation; only the deleted
  // flag depends on the recoverable join.
  m13.is_deleted = columns.recoverable_join;
  e.messages = {m1, m2, m3, m4, m5, m13};
  // Order matters: the picture belongs to message 2 and the sound to message 4, and
  // expect_messages compares them in that sequence.
  e.attachment_contents = {jpeg, caf};
  return e;
}

Expected expected_group(SmsGeneration generation) {
  const auto columns = fixtures::columns_of(generation);
  Expected e;
  // Expected first in the conversation in spite of its high id, because it has no date. The helper
  // fills in a date, which is cleared again on the next line.
  auto m14 = received(14, "No date", bob);
  m14.date_ms = std::nullopt;
  // The text of this message is only in the rich body. A generation without that column still
  // lists the message, with a null text.
  auto m6 =
      received(6, columns.attributed_body ? std::optional<std::string>("Group hello from Bob") : std::nullopt, bob);
  auto m7 = received(7, "Reacted \U0001F389 to \u201cGroup hello from Bob\u201d", carol);
  if (columns.associated_type_and_guid) {
    // The kind comes from the type, the emoji itself from a column of its own. A generation that
    // has the first but not the second gives kind "emoji" with a null emoji.
    m7.reaction = Reaction{"emoji", columns.associated_emoji ? std::optional<std::string>("\U0001F389") : std::nullopt,
                           false, guid_of_message(6)};
  }
  auto m8 = sent(8, "Edited text");
  m8.was_edited = columns.date_edited;
  auto m9 = sent(9, std::nullopt);
  // The text is null in every generation; only the summary column can tell that it was removed.
  m9.was_removed = columns.summary_info;
  auto m10 = received(10, std::nullopt, bob);
  // Neither attachment has a path: one has a name but no file to read, the other not even a name.
  // Both must still be listed, and since they add nothing to attachment_contents, any path in this
  // conversation fails the check.
  m10.attachments = {{"~/Library/SMS/Attachments/00/10/AT4/missing.jpg", "image/jpeg", std::nullopt, std::nullopt},
                     {std::nullopt, "image/png", std::nullopt, std::nullopt}};
  auto m11 = received(
      11, columns.attributed_body ? std::optional<std::string>(std::string(text_with_class_name)) : std::nullopt,
      carol);
  e.messages = {m14, m6, m7, m8, m9, m10, m11};
  return e;
}

// Message 12 is reached through the recoverable join alone. For a generation without it the
// expected result is an empty list, not an error.
Expected expected_deleted_only(SmsGeneration generation) {
  Expected e;
  if (fixtures::columns_of(generation).recoverable_join) {
    auto m12 = received(12, "Deleted to Carol", carol);
    m12.is_deleted = true;
    e.messages = {m12};
  }
  return e;
}

// Checks that every attachment path names a readable file with the expected bytes, then stands in
// the marker for the path so that whole records can be compared.
void expect_messages(std::vector<ChatMessage> actual, const Expected& expected, const fs::path& expected_folder) {
  // Runs on across all messages rather than starting again for each. The list was passed by value,
  // so replacing paths below leaves the caller's copy as it was.
  std::size_t next = 0;
  for (auto& message : actual) {
    for (auto& attachment : message.attachments) {
      if (!attachment.path) continue;
      // Has to stop the function, since the index is used two lines further on. One path too many
      // ends here; one too few is caught by the comparison after the loops.
      ASSERT_LT(next, expected.attachment_contents.size()) << *attachment.path;
      const fs::path path(*attachment.path);
      EXPECT_EQ(read_bytes(path), expected.attachment_contents[next++]) << *attachment.path;
      // Both sides are resolved before the comparison, so that symbolic links or ".." in either
      // path neither hide a file outside the folder nor reject one inside it.
      const auto folder = fs::weakly_canonical(expected_folder).string();
      EXPECT_TRUE(fs::weakly_canonical(path).string().starts_with(folder)) << *attachment.path << " not in " << folder;
      attachment.path = readable;
    }
  }
  EXPECT_EQ(next, expected.attachment_contents.size());
  // The loop indexes both lists by the same i, so unequal lengths must end the check first.
  ASSERT_EQ(actual.size(), expected.messages.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(expected.messages[i].id));
    EXPECT_EQ(actual[i], expected.messages[i]) << Json(actual[i]).dump() << "\n" << Json(expected.messages[i]).dump();
  }
}

class MessageList : public ::testing::TestWithParam<SmsGeneration> {};

TEST_P(MessageList, ReadsEveryConversationOfThePhone) {
  Sandbox sandbox;
  const auto dir = write_phone_backup(sandbox, GetParam());
  const auto backup = open_phone_backup(dir);
  // An existing chat without messages is expected to give an empty list and no error; an unknown
  // chat id, tested further down, is an error.
  const std::pair<std::int64_t, Expected> cases[] = {
      {ann_sms_chat, expected_ann(GetParam())},
      {ann_imessage_chat, expected_ann(GetParam())},  // either chat of a merged conversation
      {group_chat, expected_group(GetParam())},
      {deleted_only_chat, expected_deleted_only(GetParam())},
      {empty_chat, Expected{}},
  };
  for (const auto& [chat, expected] : cases) {
    SCOPED_TRACE("chat " + std::to_string(chat));
    auto list = load_messages(backup, chat);
    ASSERT_TRUE(list) << list.error();
    expect_messages(*list, expected, dir);
  }
}

// One run for each generation. GoogleTest needs unique names made of letters, digits and
// underscores, which the function supplies.
INSTANTIATE_TEST_SUITE_P(Generations, MessageList, ::testing::ValuesIn(every_generation),
                         [](const auto& info) { return generation_test_name(info.param); });

// The expected records are those of the unencrypted iOS 18 backup. Only the folder differs:
// attachment files must lie under the work folder of the decryption, not in the backup itself.
TEST(MessageListEncrypted, AttachmentsAreDecryptedIntoTheWorkFolder) {
  Sandbox sandbox;
  const auto dir = write_phone_backup(sandbox, SmsGeneration::ios18, Encryption::encrypted);
  const auto backup = open_phone_backup(dir, Encryption::encrypted);
  // The work folder is read through this optional below, so the test cannot go on without it.
  ASSERT_TRUE(backup.decryption);
  auto list = load_messages(backup, ann_sms_chat);
  ASSERT_TRUE(list) << list.error();
  expect_messages(*list, expected_ann(SmsGeneration::ios18), backup.decryption->work_dir);
  auto group = load_messages(backup, group_chat);
  ASSERT_TRUE(group) << group.error();
  expect_messages(*group, expected_group(SmsGeneration::ios18), backup.decryption->work_dir);
}

TEST(MessageListRows, DuplicateJoinsPluginCaseAndBrokenRows) {
  Sandbox sandbox;
  const auto description = phone_messages(SmsGeneration::ios18);
  // Each call builds a new backup from the same unchanged description, so the SQL of one case does
  // not carry over to the next.
  const auto write = [&](std::string_view sql) {
    auto builder = phone_builder();
    builder.ios_version("18.1").add_sms_db(patched_sms_db(description, sql));
    return write_live_backup(sandbox, builder);
  };
  {
    // Message 4 joined to both of Ann's chats, and a plug-in payload whose name has a capital P.
    const auto dir = write(
        "INSERT INTO chat_message_join (chat_id, message_id, message_date) SELECT 1, 4, date FROM message WHERE ROWID "
        "= 4;"
        "UPDATE attachment SET filename = replace(filename, '.pluginPayload', '.PluginPayload')");
    auto list = load_messages(open_phone_backup(dir), ann_sms_chat);
    ASSERT_TRUE(list) << list.error();
    // Both joins lead into the same merged conversation, so the row can be met twice. Exactly 1
    // means it was neither doubled nor lost.
    EXPECT_EQ(std::count_if(list->begin(), list->end(), [](const auto& m) { return m.id == 4; }), 1);
    auto group = load_messages(open_phone_backup(dir), group_chat);
    ASSERT_TRUE(group) << group.error();
    const auto m10 = std::find_if(group->begin(), group->end(), [](const auto& m) { return m.id == 10; });
    ASSERT_NE(m10, group->end());
    // With the usual data message 10 lists two attachments, as in expected_group. The capital P
    // makes the payload file count as an ordinary attachment, so there are three, with this one
    // first.
    ASSERT_EQ(m10->attachments.size(), 3u);
    EXPECT_EQ(m10->attachments[0].filename, "~/Library/SMS/Attachments/ef/13/AT3/x.PluginPayloadAttachment");
    fs::remove_all(dir);
  }
  // A row that cannot be read with its types is left out with a line; the conversation is listed.
  const std::pair<std::string_view, std::string_view> broken[] = {
      {"UPDATE message SET date = NULL WHERE ROWID = 6", "Invalid column type Null at index: 5, name: date"},
      {"UPDATE message SET text = x'6869' WHERE ROWID = 6", "Invalid column type Blob at index: 2, name: text"},
  };
  // SQL that changes nothing, giving the full length against which the broken lists are measured.
  const auto clean = write("SELECT 1");
  auto whole = load_messages(open_phone_backup(clean), group_chat);
  ASSERT_TRUE(whole) << whole.error();
  fs::remove_all(clean);
  for (const auto& [sql, error] : broken) {
    SCOPED_TRACE(std::string(sql));
    const auto dir = write(sql);
    // Both ways of running the query must skip the row alike and report it once.
    for (const auto plan : {MessagePlan::seek_by_chat, MessagePlan::scan_messages}) {
      ::testing::internal::CaptureStderr();
      // Opening the backup is inside the capture too, so the comparison below also requires that
      // it writes nothing to stderr.
      auto group = load_messages_with(open_phone_backup(dir), group_chat, plan);
      const std::string diagnostics = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(group) << group.error();
      EXPECT_EQ(std::count_if(group->begin(), group->end(), [](const auto& m) { return m.id == 6; }), 0);
      EXPECT_EQ(diagnostics, "[messages] skipped message 6: " + std::string(error) + "\n");
      EXPECT_EQ(group->size(), whole->size() - 1);
    }
    // A window of the newest messages over the broken row holds as many all the same: the rows
    // before it take its place.
    ::testing::internal::CaptureStderr();
    // Loads in the loops below can report the broken row again. The capture spans them all and its
    // text is dropped at the end, as the exact line was checked above.
    const auto backup = open_phone_backup(dir);
    auto listed = load_messages(backup, group_chat);
    ASSERT_TRUE(listed) << listed.error();
    // Goes one past the length to cover a window larger than the list. Take the blob case, where
    // 14, 7, 8, 9, 10 and 11 are readable: the six newest rows are 6 to 11, and with 6 skipped
    // only five remain, so 14 must fill the window. Asking for 7 still gives 6.
    for (std::size_t newest = 1; newest <= listed->size() + 1; ++newest) {
      auto window = conversation_json(backup, group_chat, MessageWindow{newest, std::nullopt});
      ASSERT_TRUE(window) << window.error();
      const auto kept = static_cast<std::ptrdiff_t>(std::min(newest, listed->size()));
      EXPECT_EQ(*window, util::to_compact_json(Json(std::vector<ChatMessage>(listed->end() - kept, listed->end()))))
          << "newest " << newest;
    }
    // So does a window around any message: the rows before it, then those after it, stand in.
    for (std::size_t count = 1; count <= listed->size(); ++count) {
      for (const auto& message : *listed) {
        auto window = conversation_json(backup, group_chat, MessageWindow{count, message.id});
        ASSERT_TRUE(window) << window.error();
        auto parsed = Json::parse(*window);
        ASSERT_EQ(parsed.size(), count) << "count " << count << " around " << message.id;
        std::vector<std::int64_t> ids;
        for (const auto& item : parsed) ids.push_back(item["id"].get<std::int64_t>());
        // The test does not fix where in the window the message stands. It finds the window's
        // first message in the full list and requires an unbroken run of count messages from
        // there, with the wanted one among them.
        const auto first = std::find_if(listed->begin(), listed->end(), [&](const auto& m) { return m.id == ids[0]; });
        ASSERT_NE(first, listed->end());
        // Keeps first + count within the list; the range built below would otherwise run past its
        // end.
        ASSERT_GE(static_cast<std::size_t>(listed->end() - first), count);
        EXPECT_EQ(*window, util::to_compact_json(
                               Json(std::vector<ChatMessage>(first, first + static_cast<std::ptrdiff_t>(count)))))
            << "count " << count << " around " << message.id;
        EXPECT_NE(std::find(ids.begin(), ids.end(), message.id), ids.end()) << "count " << count;
      }
    }
    ::testing::internal::GetCapturedStderr();
    fs::remove_all(dir);
  }
  {
    const auto dir = write("SELECT 1");
    auto missing = load_messages(open_phone_backup(dir), 99);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Query returned no rows");
  }
}

TEST(Reactions, KindsRemovalsEmojiAndTargets) {
  struct Case {
    std::optional<std::int64_t> type;
    std::optional<Reaction> reaction;
  };
  // Given to reaction_of in every case, though only 2006 and 3006 may return it. The other kinds
  // must leave the emoji null.
  const std::optional<std::string> emoji = "\U0001F44D";
  const std::optional<std::string> target = "p:0/GUID";
  // 2000 to 2007 add a reaction and the same number plus 1000 removes it: 3001 is the removal of
  // 2001, "liked". The values just outside each range, such as 1999, 2008, 2999 and 3008, give no
  // reaction.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {0, std::nullopt},
      {1000, std::nullopt},
      {1999, std::nullopt},
      {2008, std::nullopt},
      {2999, std::nullopt},
      {3008, std::nullopt},
      {2000, Reaction{"loved", std::nullopt, false, "GUID"}},
      {2001, Reaction{"liked", std::nullopt, false, "GUID"}},
      {2002, Reaction{"disliked", std::nullopt, false, "GUID"}},
      {2003, Reaction{"laughed", std::nullopt, false, "GUID"}},
      {2004, Reaction{"emphasized", std::nullopt, false, "GUID"}},
      {2005, Reaction{"questioned", std::nullopt, false, "GUID"}},
      {2006, Reaction{"emoji", emoji, false, "GUID"}},
      {2007, Reaction{"sticker", std::nullopt, false, "GUID"}},
      {3001, Reaction{"liked", std::nullopt, true, "GUID"}},
      {3006, Reaction{"emoji", emoji, true, "GUID"}},
      {3007, Reaction{"sticker", std::nullopt, true, "GUID"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type ? std::to_string(*c.type) : "NULL");
    EXPECT_EQ(reaction_of(c.type, target, emoji), c.reaction);
  }
  // An empty emoji counts as none, but the reaction itself remains, as the arrow requires. The
  // same holds for a missing target two lines below.
  EXPECT_EQ(reaction_of(2006, target, std::string())->emoji, std::nullopt);
  EXPECT_EQ(reaction_of(2006, target, std::nullopt)->emoji, std::nullopt);
  EXPECT_EQ(reaction_of(2001, std::nullopt, std::nullopt)->target_message_guid, std::nullopt);
}

TEST(Reactions, TargetGuidPrefixes) {
  // After "p:" everything up to the first slash is dropped, so "p:0/a/b" gives "a/b"; without a
  // slash only the prefix goes. "bp:" is cut off likewise. Text without a prefix comes back
  // unchanged, including strings shorter than a prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"p:0/ABC-123", "ABC-123"},
      {"p:12/ABC", "ABC"},
      {"p:ABC", "ABC"},
      {"p:", ""},
      {"bp:ABC", "ABC"},
      {"ABC", "ABC"},
      {"x", "x"},
      {"xy", "xy"},
      {"", ""},
      {"p:0/a/b", "a/b"},
      {"bp:", ""},
  };
  for (const auto& [stored, target] : cases) {
    EXPECT_EQ(reaction_target_guid(stored), target) << stored;
  }
}

TEST(MessageJson, MembersInTheirOrder) {
  ChatMessage message = received(3, "Liked", ann);
  message.reaction = Reaction{"liked", std::nullopt, false, "G"};
  message.attachments = {{"~/a.jpg", "image/jpeg", std::nullopt, std::nullopt}};
  // Compared as text, not as parsed JSON, so the order of the members counts. Members without a
  // value are written as null rather than left out.
  EXPECT_EQ(
      Json(message).dump(),
      "{\"id\":3,\"guid\":\"" + guid_of_message(3) +
          "\",\"text\":\"Liked\",\"is_from_me\":false,\"date_ms\":" + std::to_string(unix_ms_of_message(3)) +
          ",\"sender\":\"+15551230001\",\"reaction\":{\"kind\":\"liked\",\"emoji\":null,\"is_removal\":false,"
          "\"target_message_guid\":\"G\"},\"attachments\":[{\"filename\":\"~/a.jpg\",\"mime_type\":\"image/jpeg\","
          "\"path\":null,\"total_bytes\":null}],\"was_removed\":false,\"is_deleted\":false,\"was_edited\":false,"
          "\"event\":null,\"app\":null,\"partly_unsent\":false,\"is_scheduled\":false}");
}

// What message_summary_info says of the parts, from real summaries and from ones laid out alike.
TEST(SummaryParts, EditsAndUnsentParts) {
  // Reads a stored summary from a folder whose path is set when the test is built.
  const auto phone = [](std::string_view name) { return read_bytes(fs::path(VLM_PHONE_ROWS_DIR) / std::string(name)); };
  struct Case {
    const char* what;
    Bytes summary;
    // The flags in order: edited, partly unsent, wholly unsent. Part numbers start at 0, so unsent
    // part 1 of three sets the second flag, while parts 1 and 0 of two set the third. Unreadable
    // or empty input sets none.
    SummaryParts expected;
  };
  const std::vector<Case> cases = {
      {"a phone's one-part message unsent", phone("Deleted.plist"), {false, false, true}},
      {"a phone's message edited three times", phone("Edited.plist"), {true, false, false}},
      {"the middle of three parts unsent", fixtures::unsent_summary(3, {1}), {false, true, false}},
      {"both of two parts unsent", fixtures::unsent_summary(2, {1, 0}), {false, false, true}},
      {"unsent parts without the part ranges", fixtures::unsent_summary(0, {0}), {false, false, true}},
      {"neither edited nor unsent", fixtures::plain_summary(), {}},
      {"not a property list", bytes_of("bplist00 summary"), {}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_parts(c.summary), c.expected) << c.what;
}

// A crafted summary of 60,000 parts, about 2.3 MB: each part's name was once looked up in a
// dictionary that libplist searches from its first entry. The time is measured in
// bench/crafted_bench.cpp; here the answer is checked, parts named out of order included.
TEST(SummaryParts, ManyPartsInOneWalk) {
  std::vector<std::int64_t> unsent;
  // Counts down so that the parts are named in reverse; the counter is signed because the loop
  // ends at -1. Part 100 is left out, so 59,999 of 60,000 are unsent and the answer must be
  // partly, not wholly, unsent.
  for (std::int64_t part = 59'999; part >= 0; --part) {
    if (part != 100) unsent.push_back(part);
  }
  const auto summary = fixtures::unsent_summary(60'000, unsent);
  // Makes sure the fixture really is large; a small one would not exercise the case.
  ASSERT_GT(summary.size(), 2'000'000u);
  EXPECT_EQ(summary_parts(summary), (SummaryParts{false, true, false}));
}

// An app message's name and caption as the payload gives them, the bundle id only where it names nothing.
TEST(AppMessages, NameAndCaptionFromThePayload) {
  // Where the payload gives no usable name, "Chess" has to come from the end of this id, from the
  // component before "MessagesExtension".
  const std::string bundle =
      "com.apple.messages.MSMessageExtensionBalloonPlugin:0000000000:com.example.Chess.MessagesExtension";
  const auto xml = [](std::string_view body) {
    return bytes_of(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">") +
                    std::string(body) + "</plist>");
  };
  struct Case {
    const char* what;
    std::optional<std::string> text;
    std::optional<Bytes> payload;
    std::optional<AppMessage> expected;
    std::string line;
  };
  // The line reads name, colon, caption, dash, subcaption, leaving out what is absent. A
  // subcaption on its own moves up to be the caption. A text of only the object replacement
  // character, or none, still yields an app message; the last case, with real text and no payload,
  // yields none.
  const std::vector<Case> cases = {
      {"a plain layout: caption and subcaption", "\ufffc",
       xml("<dict><key>an</key><string>Chess</string><key>userInfo</key><dict><key>caption</key><string>Your "
           "move</string><key>subcaption</key><string>Move 12</string></dict></dict>"),
       AppMessage{bundle, "Chess", "Your move", "Move 12"}, "Chess: Your move \u2013 Move 12"},
      {"only a subcaption", std::nullopt,
       xml("<dict><key>userInfo</key><dict><key>subcaption</key><string>Move 12</string></dict></dict>"),
       AppMessage{bundle, "Chess", "Move 12", std::nullopt}, "Chess: Move 12"},
      {"blank texts count as none", "\ufffc",
       xml("<dict><key>an</key><string> </string><key>ldtext</key><string></string></dict>"),
       AppMessage{bundle, "Chess", std::nullopt, std::nullopt}, "Chess"},
      {"a payload that is no property list", "\ufffc", bytes_of("\x01\x02"),
       AppMessage{bundle, "Chess", std::nullopt, std::nullopt}, "Chess"},
      {"a caption that begins with the name is not prefixed again", "\ufffc",
       xml("<dict><key>an</key><string>Chess</string><key>ldtext</key><string>Chess: your move</string></dict>"),
       AppMessage{bundle, "Chess", "Chess: your move", std::nullopt}, "Chess: your move"},
      {"a link preview keeps its text", "https://example.com", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto app = app_message_of(bundle, c.text, c.payload);
    EXPECT_EQ(app, c.expected);
    // The case without an app message has no line to compare; its empty string only fills the
    // field.
    if (app) {
      EXPECT_EQ(app_message_line(*app), c.line);
    }
  }
}

}  // namespace
}  // namespace vlm::messages
