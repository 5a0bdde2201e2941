// The conversation list of every generation, which chats form one conversation, and the merge
// rules at their edges.

#include <gtest/gtest.h>

#include <algorithm>

#include "messages/backup_databases.hpp"
#include "messages/conversations.hpp"
#include "messages_test_support.hpp"

namespace vlm::messages {
namespace {

using namespace testing;

// These tests write phone backups into a sandbox, open them and hold the results of
// load_conversations, conversation_chat_ids and chat_participants against hand-written
// expectations. The parameterised half runs one standard set of messages through each generation,
// with expected_list adapting to the tables and columns a generation has. The ConversationMerge
// half describes its own chats, or alters the standard set, to reach edge cases: handle spelling,
// groups, missing dates, empty texts and absent tables. Each test goes the same way: describe the
// data, write the backup, open it, load, compare.
class ConversationList : public ::testing::TestWithParam<SmsGeneration> {};

// Entries stand in the order the loader must return them: message 13, then 12, then 11. Without a
// recoverable join table the middle entry disappears, since that chat has nothing but a
// recoverable message to be listed by, and Ann's deleted count drops to 0.
std::vector<ConversationSummary> expected_list(SmsGeneration generation) {
  const auto columns = fixtures::columns_of(generation);
  const std::string a(ann), b(bob), c(carol);
  std::vector<ConversationSummary> list;
  // Ann over SMS is the newer of her two chats and stands for both.
  list.push_back({.id = ann_sms_chat,
                  .guid = "SMS;-;" + a,
                  .display_name = std::nullopt,
                  .is_group = false,
                  .participants = {a},
                  .last_message_date_ms = unix_ms_of_message(13),
                  .last_message_preview = "Deleted but still joined",
                  .deleted_count = columns.recoverable_join ? 1 : 0,
                  .has_live_messages = true});
  if (columns.recoverable_join) {
    list.push_back({.id = deleted_only_chat,
                    .guid = "iMessage;-;" + c,
                    .display_name = std::nullopt,
                    .is_group = false,
                    .participants = {c},
                    .last_message_date_ms = unix_ms_of_message(12),
                    .last_message_preview = std::nullopt,
                    .deleted_count = 1,
                    .has_live_messages = false});
  }
  list.push_back({.id = group_chat,
                  .guid = "iMessage;+;chat3",
                  .display_name = "Weekend plans",
                  .is_group = true,
                  .participants = {a, b, c},
                  .last_message_date_ms = unix_ms_of_message(11),
                  // Only in the rich body, which the oldest generation lacks.
                  .last_message_preview = columns.attributed_body
                                              ? std::optional<std::string>(std::string(text_with_class_name))
                                              : std::nullopt,
                  .deleted_count = 0,
                  .has_live_messages = true});
  return list;
}

TEST_P(ConversationList, ListsEachConversationOnceNewestFirst) {
  Sandbox sandbox;
  const auto dir = write_phone_backup(sandbox, GetParam());
  const auto backup = open_phone_backup(dir);
  auto list = load_conversations(backup);
  ASSERT_TRUE(list) << list.error();
  // The vectors are compared as a whole, so a wrong order fails just as a wrong entry does.
  EXPECT_EQ(*list, expected_list(GetParam()));
}

// Asking by either of Ann's two chat ids has to give the same pair, so a caller needn't know which
// chat stands for the conversation.
TEST_P(ConversationList, FindsEveryChatOfAConversation) {
  Sandbox sandbox;
  const auto dir = write_phone_backup(sandbox, GetParam());
  const auto backup = open_phone_backup(dir);
  auto connection = open_message_db(backup);
  ASSERT_TRUE(connection) << connection.error();
  using Ids = std::vector<std::int64_t>;
  const std::pair<std::int64_t, Ids> cases[] = {
      {ann_sms_chat, {ann_imessage_chat, ann_sms_chat}},
      {ann_imessage_chat, {ann_imessage_chat, ann_sms_chat}},
      {group_chat, {group_chat}},
      {deleted_only_chat, {deleted_only_chat}},
      {empty_chat, {empty_chat}},
  };
  for (const auto& [chat, expected] : cases) {
    SCOPED_TRACE(chat);
    auto ids = conversation_chat_ids(*connection, chat);
    ASSERT_TRUE(ids) << ids.error();
    // Sorted first because the test sets no rule for the order of the ids.
    std::sort(ids->begin(), ids->end());
    EXPECT_EQ(*ids, expected);
  }
  // An unknown id has to be an error, not an empty list.
  EXPECT_FALSE(conversation_chat_ids(*connection, 99));
  auto group = chat_participants(*connection, group_chat);
  ASSERT_TRUE(group);
  // Compared unsorted: Ann, Carol, Bob here, whereas the summary in expected_list has Ann, Bob,
  // Carol. The two calls are held to different orders.
  EXPECT_EQ(*group, (std::vector<std::string>{std::string(ann), std::string(carol), std::string(bob)}));
}

INSTANTIATE_TEST_SUITE_P(Generations, ConversationList, ::testing::ValuesIn(every_generation),
                         [](const auto& info) { return generation_test_name(info.param); });

// A message with a higher id is newer, by 60 per id: message 13 lies 780 after base_date. An empty
// chats list leaves the message without a live chat.
fixtures::SmsMessage plain(std::int64_t id, std::vector<std::int64_t> chats, std::string text) {
  fixtures::SmsMessage m;
  m.id = id;
  m.text = std::move(text);
  m.date = base_date + 60 * id;
  m.chats = std::move(chats);
  return m;
}

TEST(ConversationMerge, HandlesAreComparedExactlyAndGroupsNeverMerge) {
  Sandbox sandbox;
  fixtures::SmsDbDescription d;
  d.generation = SmsGeneration::ios18;
  const auto chat = [](std::int64_t id, std::vector<std::string> participants,
                       int style = fixtures::one_to_one_chat_style) {
    return fixtures::SmsChat{
        .id = id, .guid = "chat-" + std::to_string(id), .style = style, .participants = std::move(participants)};
  };
  // Chats 5 and 6 have the one-to-one style although they hold two handles each, which is why they
  // may merge. Chats 1 and 7 share a handle but differ in style, so they stay apart.
  d.chats = {
      chat(1, {"+15550001"}),
      chat(2, {"15550001"}),  // no plus sign: another person
      chat(3, {"Dee@Example.com"}),
      chat(4, {"dee@example.com"}),  // another letter case: another person
      chat(5, {"x@example.com", "y@example.com"}),
      chat(6, {"y@example.com", "x@example.com"}),  // the same pair in the other order: merged
      chat(7, {"+15550001"}, fixtures::group_chat_style),
      chat(8, {"+15550001"}, fixtures::group_chat_style),  // equal groups stay apart
      chat(9, {}),
      chat(10, {}),  // chats without handles never merge
      chat(11, {"zero@example.com"}),
  };
  for (std::int64_t id = 1; id <= 10; ++id) d.messages.push_back(plain(id, {id}, "in chat " + std::to_string(id)));
  auto zero = plain(11, {11}, "no date");
  // A stored 0 has to come out as no date at all, so chat 11 sorts last although its message has a
  // higher id than those of chats 1 to 10.
  zero.stored_date = 0;
  d.messages.push_back(zero);
  // Newer recoverable message in chat 1 and an empty text in chat 2.
  auto deleted = plain(12, {}, "deleted later");
  // Message 12 reaches chat 1 through the recoverable join alone. It is newer than message 1 and
  // so tests that live messages decide the date.
  deleted.recoverable_chats = {1};
  d.messages.push_back(deleted);
  d.messages.push_back(plain(13, {2}, ""));

  const auto dir = write_backup_of(sandbox, d, Encryption::plain, std::nullopt);
  const auto backup = open_phone_backup(dir);
  auto list = load_conversations(backup);
  ASSERT_TRUE(list) << list.error();
  std::vector<std::int64_t> ids;
  for (const auto& entry : *list) ids.push_back(entry.id);
  // Chat 5 or 6 stands for the pair: whichever the database returns first of the two.
  ASSERT_EQ(ids.size(), 10u);
  // Eleven chats less one merge make ten. Chat 2 leads because message 13 is the newest of all,
  // even with an empty text.
  EXPECT_EQ(ids.front(), 2);
  EXPECT_EQ(ids.back(), 11);
  for (const std::int64_t id : {1, 3, 4, 7, 8, 9, 10}) {
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  }
  // Comparing the two "is absent" results for inequality demands that exactly one of 5 and 6 is
  // listed.
  EXPECT_NE(std::find(ids.begin(), ids.end(), 5) == ids.end(), std::find(ids.begin(), ids.end(), 6) == ids.end());

  const auto entry = [&](std::int64_t id) {
    // Call this only with an id the list holds, as the found iterator is dereferenced directly.
    // The entry is returned as a copy.
    return *std::find_if(list->begin(), list->end(), [&](const auto& e) { return e.id == id; });
  };
  EXPECT_EQ(entry(2).last_message_preview, "");  // an empty text stays empty
  EXPECT_EQ(entry(11).last_message_date_ms, std::nullopt);
  // Dated by its newest live message, although a newer one is recoverable.
  EXPECT_EQ(entry(1).last_message_date_ms, (fixtures::apple_epoch_unix_seconds + base_date + 60) * 1000);
  EXPECT_EQ(entry(1).deleted_count, 1);
  EXPECT_TRUE(entry(1).has_live_messages);
  EXPECT_EQ(entry(3).deleted_count, 0);

  auto connection = open_message_db(backup);
  ASSERT_TRUE(connection);
  // One chat of each unmerged kind: one-to-one, group, and without handles. Each must give itself
  // alone, even where another chat has the same participants.
  for (const std::int64_t id : {1, 7, 9}) {
    auto chats = conversation_chat_ids(*connection, id);
    ASSERT_TRUE(chats) << chats.error();
    EXPECT_EQ(*chats, std::vector<std::int64_t>{id});
  }
  auto pair = conversation_chat_ids(*connection, 5);
  ASSERT_TRUE(pair);
  std::sort(pair->begin(), pair->end());
  EXPECT_EQ(*pair, (std::vector<std::int64_t>{5, 6}));
}

TEST(ConversationMerge, AnEmptyRecoverableTableCountsNothing) {
  Sandbox sandbox;
  auto d = phone_messages(SmsGeneration::ios18);
  // Clearing the links leaves the join table in the database but without rows, unlike a generation
  // that lacks the table.
  for (auto& m : d.messages) m.recoverable_chats.clear();
  const auto dir = write_backup_of(sandbox, d, Encryption::plain, std::nullopt);
  auto list = load_conversations(open_phone_backup(dir));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);  // the deleted-only chat has no message left
  for (const auto& entry : *list) {
    EXPECT_EQ(entry.deleted_count, 0);
    EXPECT_TRUE(entry.has_live_messages);
  }
}

// A database the preview statement cannot be prepared on still lists its chats, without previews.
TEST(ConversationMerge, APreviewThatCannotBePreparedOnlyDropsThePreviews) {
  Sandbox sandbox;
  auto d = phone_messages(SmsGeneration::ios18);
  // The links are cleared so that the deleted-only chat drops out and two conversations are
  // expected, as in the test above.
  for (auto& m : d.messages) m.recoverable_chats.clear();
  auto builder = phone_builder();
  builder.ios_version(std::string(fixtures::ios_version_of(SmsGeneration::ios18)));
  // The database is added by hand, because the extra SQL has to run on it before it goes into the
  // backup.
  builder.add_file(std::string(fixtures::home_domain), std::string(fixtures::sms_db_path),
                   patched_sms_db(d, "DROP TABLE chat_recoverable_message_join; DROP TABLE message;"));
  const auto dir = write_live_backup(sandbox, builder);
  auto list = load_conversations(open_phone_backup(dir));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  for (const auto& entry : *list) EXPECT_EQ(entry.last_message_preview, std::nullopt) << entry.id;
  // The newest conversation must still come first with the message table gone.
  EXPECT_EQ(list->front().id, ann_sms_chat);
}

TEST(ConversationMerge, ABackupWithoutSmsDbFails) {
  Sandbox sandbox;
  // The builder is used as it comes, with no database added.
  const auto dir = write_live_backup(sandbox, phone_builder());
  auto list = load_conversations(open_phone_backup(dir));
  ASSERT_FALSE(list);
  // The exact text is checked, so rewording the message means changing this line too.
  EXPECT_EQ(list.error(), "No Messages database (sms.db) found in this backup.");
}

}  // namespace
}  // namespace vlm::messages
