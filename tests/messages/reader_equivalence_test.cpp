// The readers against the reference (the statements as first written, reference_readers.cpp) on
// every generation, plain and encrypted, with and without rows in sms.db-wal: the same JSON answer
// for every conversation (the list's and the one written as the rows are read), and the same
// backup figures.

#include <gtest/gtest.h>

#include "messages/backup_databases.hpp"
#include "messages/backup_stats.hpp"
#include "messages/conversations.hpp"
#include "messages/message_list.hpp"
#include "messages_test_support.hpp"
#include "reference_readers.hpp"

namespace vlm::messages {
namespace {

using namespace testing;

// The phone's messages, with what the plan change could reorder or lose: a run of equal dates
// whose ROWIDs do not follow their insertion, a message joined to both of Ann's chats and to the
// recoverable table at once, several attachments on one message, an attachment shared by two
// messages, and the newest messages only in the log.
fixtures::SmsDbDescription tricky_messages(SmsGeneration generation, bool with_wal) {
  auto d = phone_messages(generation);
  const std::string a(ann), b(bob);
  const auto add = [&](std::int64_t id, std::vector<std::int64_t> chats, std::optional<std::string> handle,
                       std::string text, std::int64_t date) -> fixtures::SmsMessage& {
    fixtures::SmsMessage m;
    m.id = id;
    m.guid = guid_of_message(id);
    m.text = std::move(text);
    m.handle = std::move(handle);
    m.date = date;
    m.chats = std::move(chats);
    d.messages.push_back(std::move(m));
    return d.messages.back();
  };
  const std::int64_t tie = base_date + 60;  // message 2's date
  add(40, {ann_sms_chat}, a, "tie forty", tie);
  add(21, {ann_imessage_chat}, a, "tie twenty-one", tie);
  add(33, {group_chat}, b, "tie group", tie).is_from_me = true;
  {
    auto& both = add(25, {ann_imessage_chat, ann_sms_chat}, a, "in both of Ann's chats", tie);
    both.recoverable_chats = {ann_sms_chat};
  }
  {
    auto& many = add(30, {ann_imessage_chat}, a, "three attachments", base_date + 3000);
    many.attachments = {
        {"~/Library/SMS/Attachments/30/c/IMG_C.JPG", "image/jpeg", jpeg_bytes()},
        {"~/Library/SMS/Attachments/30/a/IMG_A.JPG", "image/jpeg", jpeg_bytes()},
        {std::nullopt, "text/plain", std::nullopt},
    };
  }
  add(31, {ann_imessage_chat}, a, "reusing an attachment", base_date + 3001).attachments = {
      {std::string(jpeg_attachment), "image/jpeg", std::nullopt}};
  add(50, {ann_sms_chat}, a, "newest, in the log", base_date + 5000);
  add(51, {group_chat}, b, "newest group, in the log", base_date + 5001);
  if (with_wal) d.messages_in_wal = 2;
  return d;
}

struct Variant {
  SmsGeneration generation;
  Encryption encryption;
  bool with_wal;
};

std::string variant_name(const ::testing::TestParamInfo<Variant>& info) {
  return generation_test_name(info.param.generation) +
         (info.param.encryption == Encryption::encrypted ? "_encrypted" : "_plain") +
         (info.param.with_wal ? "_wal" : "");
}

std::vector<Variant> variants() {
  std::vector<Variant> list;
  for (const auto generation : every_generation) {
    for (const auto encryption : {Encryption::plain, Encryption::encrypted}) {
      list.push_back({generation, encryption, false});
      list.push_back({generation, encryption, true});
    }
  }
  return list;
}

// Every window of the newest messages is the end of the whole list, equal dates in ROWID order
// across its edge included; one as long as the list or longer is the list.
void expect_newest_windows(const backup::OpenBackup& backup, std::int64_t chat,
                           const std::vector<ChatMessage>& reference) {
  for (std::size_t newest = 1; newest <= reference.size() + 1; ++newest) {
    SCOPED_TRACE("newest " + std::to_string(newest));
    auto window = conversation_json(backup, chat, MessageWindow{newest, std::nullopt});
    ASSERT_TRUE(window) << window.error();
    const std::size_t kept = std::min(newest, reference.size());
    const std::vector<ChatMessage> end(reference.end() - static_cast<std::ptrdiff_t>(kept), reference.end());
    EXPECT_EQ(*window, util::to_compact_json(Json(end)));
  }
}

// Every window around a message is the run of the whole list with that message near its middle
// (half the window before it where there are as many, shifted inward at the ends); one around a
// message the list does not hold is its end; one as long as the list or longer is the list.
void expect_windows_around(const backup::OpenBackup& backup, std::int64_t chat,
                           const std::vector<ChatMessage>& reference) {
  const std::size_t size = reference.size();
  std::vector<std::int64_t> arounds{-1};
  for (const auto& message : reference) arounds.push_back(message.id);
  for (std::size_t count = 1; count <= size + 1; ++count) {
    for (std::size_t place = 0; place < arounds.size(); ++place) {
      SCOPED_TRACE("count " + std::to_string(count) + " around " + std::to_string(arounds[place]));
      auto window = conversation_json(backup, chat, MessageWindow{count, arounds[place]});
      ASSERT_TRUE(window) << window.error();
      const std::size_t kept = std::min(count, size);
      const std::size_t centre = place == 0 ? size - 1 : place - 1;
      const std::size_t half = count / 2;
      const std::size_t begin = size == 0 ? 0 : std::min(centre > half ? centre - half : 0, size - kept);
      const auto first = reference.begin() + static_cast<std::ptrdiff_t>(begin);
      const std::vector<ChatMessage> run(first, first + static_cast<std::ptrdiff_t>(kept));
      EXPECT_EQ(*window, util::to_compact_json(Json(run)));
    }
  }
}

class ReaderEquivalence : public ::testing::TestWithParam<Variant> {};

TEST_P(ReaderEquivalence, EveryConversationAndTheFiguresAsTheReferenceGivesThem) {
  const Variant v = GetParam();
  Sandbox sandbox;
  const auto dir = write_backup_of(sandbox, tricky_messages(v.generation, v.with_wal), v.encryption);
  const auto backup = open_phone_backup(dir, v.encryption);

  for (const std::int64_t chat : {ann_imessage_chat, ann_sms_chat, group_chat, deleted_only_chat, empty_chat}) {
    SCOPED_TRACE("chat " + std::to_string(chat));
    auto reference = reference::reference_load_messages(backup, chat);
    ASSERT_TRUE(reference) << reference.error();
    for (const auto plan : {MessagePlan::seek_by_chat, MessagePlan::scan_messages}) {
      auto listed = load_messages_with(backup, chat, plan);
      ASSERT_TRUE(listed) << listed.error();
      EXPECT_EQ(Json(*listed).dump(), Json(*reference).dump());
    }
    // The answer written as the rows are read, sorted only when they came out of date order.
    auto written = conversation_json(backup, chat);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, util::to_compact_json(Json(*reference)));
    expect_newest_windows(backup, chat, *reference);
    expect_windows_around(backup, chat, *reference);
  }
  // The fixture does reach what the plans could disagree on.
  auto ann_list = load_messages(backup, ann_sms_chat);
  ASSERT_TRUE(ann_list) << ann_list.error();
  std::vector<std::int64_t> ids;
  for (const auto& message : *ann_list) ids.push_back(message.id);
  EXPECT_NE(std::find(ids.begin(), ids.end(), 21), ids.end());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 25), 1);
  EXPECT_EQ(ids.back(), 50);

  auto figures = compute_backup_stats(backup);
  ASSERT_TRUE(figures) << figures.error();
  auto reference_figures = reference::reference_backup_stats(backup);
  ASSERT_TRUE(reference_figures) << reference_figures.error();
  EXPECT_EQ(Json(*figures).dump(), Json(*reference_figures).dump());
}

INSTANTIATE_TEST_SUITE_P(Backups, ReaderEquivalence, ::testing::ValuesIn(variants()), variant_name);

TEST(ReaderEquivalence, EqualDatesListInRowidOrder) {
  Sandbox sandbox;
  const auto dir = write_backup_of(sandbox, tricky_messages(SmsGeneration::ios18, false));
  auto list = load_messages(open_phone_backup(dir), ann_sms_chat);
  ASSERT_TRUE(list) << list.error();
  std::vector<std::int64_t> tied;
  for (const auto& message : *list) {
    if (message.date_ms == unix_ms_of_message(2)) tied.push_back(message.id);
  }
  EXPECT_EQ(tied, (std::vector<std::int64_t>{2, 21, 25, 40}));
}

// A database whose join tables cannot be sought by chat is read by the scan, with the same answer.
TEST(ReaderEquivalence, JoinTablesWithoutAChatIndexFallBackToTheScan) {
  Sandbox sandbox;
  const auto description = tricky_messages(SmsGeneration::ios16, false);
  auto builder = phone_builder();
  const auto patched =
      patched_sms_db(description,
                     "CREATE TABLE cmj_copy AS SELECT * FROM chat_message_join; DROP TABLE chat_message_join;"
                     "ALTER TABLE cmj_copy RENAME TO chat_message_join;"
                     "CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join(message_id);");
  builder.ios_version(std::string(fixtures::ios_version_of(SmsGeneration::ios16)));
  builder.add_file(std::string(fixtures::home_domain), std::string(fixtures::sms_db_path), patched);
  const auto dir = write_live_backup(sandbox, builder);
  const auto backup = open_phone_backup(dir);
  auto connection = open_message_db(backup);
  ASSERT_TRUE(connection) << connection.error();
  auto seekable = has_index_leading_with(*connection, "chat_message_join", "chat_id");
  ASSERT_TRUE(seekable) << seekable.error();
  EXPECT_FALSE(*seekable);

  for (const std::int64_t chat : {ann_sms_chat, group_chat}) {
    auto reference = reference::reference_load_messages(backup, chat);
    ASSERT_TRUE(reference) << reference.error();
    auto listed = load_messages(backup, chat);
    ASSERT_TRUE(listed) << listed.error();
    // Attachment files were not added to this backup: the paths are null on both sides.
    EXPECT_EQ(Json(*listed).dump(), Json(*reference).dump());
    auto written = conversation_json(backup, chat);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, util::to_compact_json(Json(*reference)));
    expect_newest_windows(backup, chat, *reference);
    expect_windows_around(backup, chat, *reference);
  }
}

}  // namespace
}  // namespace vlm::messages
