// The search of a group's conversations: the identity key, the order and deduplication, and the
// search itself over a default location holding generated archives of several devices.

#include <gtest/gtest.h>

#include "archive/archive_info.hpp"
#include "archive/backup_dirs.hpp"
#include "archive_ops/archive_listing.hpp"
#include "fixtures/backup_builder.hpp"
#include "fixtures/sms_db.hpp"
#include "groups/group_search.hpp"
#include "groups_test_support.hpp"

namespace vlm::groups {
namespace {

namespace fs = std::filesystem;

using messages::ConversationSummary;
using testing::group;
using testing::GroupsSandbox;

ConversationSummary chat(std::vector<std::string> participants, std::optional<std::int64_t> date_ms = std::nullopt,
                         bool is_group = false, std::string guid = "") {
  ConversationSummary summary;
  summary.guid = std::move(guid);
  summary.is_group = is_group;
  summary.participants = std::move(participants);
  summary.last_message_date_ms = date_ms;
  return summary;
}

TEST(ConversationIdentity, Keys) {
  EXPECT_EQ(conversation_identity_key(chat({"b", "a"})), "h:a,b");
  EXPECT_EQ(conversation_identity_key(chat({"b", "a"}, std::nullopt, true, "X")), "g:X");
  EXPECT_EQ(conversation_identity_key(chat({})), "h:");
  EXPECT_EQ(conversation_identity_key(chat({"ab", "a", "a"})), "h:a,a,ab");
  // Bytes compare unsigned: a non-ASCII letter sorts after every ASCII one.
  EXPECT_EQ(conversation_identity_key(chat({"\xC3\xA9", "z", " b"})), "h: b,z,\xC3\xA9");
}

TEST(ConversationIdentity, SortAndDedupe) {
  const std::vector<GroupConversation> found = {
      {"u1", chat({"undated-1"})}, {"a1", chat({"x"}, 100)}, {"u2", chat({"undated-2"})}, {"b1", chat({"x"}, 300)},
      {"c1", chat({"y"}, 300)},    {"c2", chat({"y"}, 300)}, {"n1", chat({"neg"}, -5)},   {"u3", chat({"undated-1"})},
  };
  std::vector<std::string> order;
  for (const auto& record : sort_dedupe_group_conversations(found)) order.push_back(record.backup_id);
  EXPECT_EQ(order, (std::vector<std::string>{"b1", "c1", "n1", "u1", "u2"}));
}

constexpr std::string_view ann = "+15550001";
constexpr std::string_view bob = "+15550002";
constexpr std::string_view undated = "+15550003";
constexpr std::string_view only_old = "+15550004";
constexpr std::string_view elsewhere = "+15550005";
constexpr std::int64_t day = 86'400;

fixtures::SmsChat one_to_one(std::int64_t id, std::string_view handle) {
  fixtures::SmsChat made;
  made.id = id;
  made.participants = {std::string(handle)};
  return made;
}

fixtures::SmsChat group_chat(std::int64_t id, std::string guid, std::vector<std::string> participants) {
  fixtures::SmsChat made;
  made.id = id;
  made.guid = std::move(guid);
  made.style = fixtures::group_chat_style;
  made.participants = std::move(participants);
  return made;
}

// A message in each chat, chat n dated `dates[n-1]` (seconds since 2001; 0 gives no date).
fixtures::SmsDbDescription messages_of(std::vector<fixtures::SmsChat> chats, std::vector<std::int64_t> dates) {
  fixtures::SmsDbDescription description;
  for (std::size_t i = 0; i < chats.size(); ++i) {
    fixtures::SmsMessage message;
    message.id = static_cast<std::int64_t>(i + 1);
    message.text = "hello";
    message.handle = chats[i].participants.front();
    message.date = dates[i];
    message.chats = {chats[i].id};
    description.messages.push_back(message);
  }
  description.chats = std::move(chats);
  return description;
}

class GroupSearch : public ::testing::Test {
 protected:
  fs::path root() const { return sandbox_.storage_root(); }
  fs::path second_root() const { return sandbox_.root() / "usb" / "Velmarinth Backups"; }

  // An archive of `udid` under `location` with its archive.json; returns the id of that copy.
  std::string archive(const fs::path& location, const std::string& udid, const std::string& timestamp,
                      std::int64_t created_ms, const std::optional<fixtures::SmsDbDescription>& messages,
                      bool encrypted = false, const std::string& device_name = "Phone") {
    const fs::path dir = location / "archives" / udid / timestamp;
    if (messages) write_backup(dir, udid, *messages, encrypted, device_name);
    archive::ArchiveInfo info;
    info.id = udid + "@" + timestamp;
    info.udid = udid;
    info.timestamp = timestamp;
    info.created_ms = created_ms;
    info.encrypted = encrypted;
    vlm::testing::write_file(dir / "archive.json", archive::to_pretty_json(info));
    return archive::archive_copy_id(info.id, location.string());
  }

  static void write_backup(const fs::path& dir, const std::string& udid, const fixtures::SmsDbDescription& messages,
                           bool encrypted, const std::string& device_name) {
    fixtures::BackupBuilder builder;
    fixtures::DeviceInfo device;
    device.udid = udid;
    device.device_name = device_name;
    builder.device(device).seed(3);
    if (encrypted) builder.encrypted("secret");
    if (auto added = fixtures::add_messages(builder, messages); !added) FAIL() << added.error();
    if (auto written = builder.write(dir); !written) FAIL() << written.error();
  }

  GroupConversations search(const Group& searched) const {
    return find_group_conversations(sandbox_.app(), searched, root());
  }

  GroupsSandbox sandbox_;
};

TEST_F(GroupSearch, NewestArchivePerDeviceLockedArchivesAndDuplicates) {
  sandbox_.write_settings({root(), second_root()});
  // Device A: an older archive holding a conversation only it has, and the newer one.
  archive(root(), "DEV-A", "2024-01-01_000000", 100, messages_of({one_to_one(1, only_old)}, {10 * day}));
  const auto a_new =
      archive(root(), "DEV-A", "2024-02-01_000000", 200,
              messages_of({one_to_one(1, ann), group_chat(2, "chat-family", {"a@x", "b@x"}),
                           group_chat(3, "chat-work", {std::string(ann), std::string(bob)}), one_to_one(4, "+1999")},
                          {20 * day, 25 * day, 26 * day, 27 * day}));
  // Device B, unlocked: Ann again with a later message, and an undated conversation.
  const auto b =
      archive(root(), "DEV-B", "2024-01-15_000000", 150,
              messages_of({one_to_one(1, ann), one_to_one(2, undated), one_to_one(3, bob)}, {30 * day, 0, 5 * day}));
  // Devices C1 and C2, encrypted and locked; C2's Info.plist has no device name.
  const auto c1 = archive(root(), "DEV-C1", "2024-01-01_000000", 100, messages_of({one_to_one(1, ann)}, {day}), true,
                          "Carol's iPhone");
  const auto c2 = archive(root(), "DEV-C2", "2024-01-01_000000", 100, messages_of({one_to_one(1, ann)}, {day}), true);
  vlm::testing::write_file(
      root() / "archives" / "DEV-C2" / "2024-01-01_000000" / "Info.plist",
      R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>Product Type</key><string>iPhone14,2</string></dict></plist>)");
  // Device E: an archive record without a backup, which fails to open with another text.
  archive(root(), "DEV-E", "2024-01-01_000000", 100, std::nullopt);
  // A live backup and an archive on the second location, both holding a matching conversation.
  write_backup(root() / "DEV-F", "DEV-F", messages_of({one_to_one(1, elsewhere)}, {40 * day}), false, "F");
  archive(second_root(), "DEV-G", "2024-01-01_000000", 100, messages_of({one_to_one(1, elsewhere)}, {40 * day}));

  Group searched = group("g1", "Mixed",
                         {std::string(ann), std::string(bob), std::string(undated), std::string(only_old),
                          std::string(elsewhere), "a@x", "b@x"},
                         {"chat-family", "iMessage;-;+1999"});
  const auto everything = search(searched);

  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& record : everything.conversations) {
    found.emplace_back(record.backup_id, conversation_identity_key(record.chat));
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {b, "h:+15550001"},        // Ann's later copy wins over A's
      {a_new, "g:chat-family"},  // by GUID; chat-work is not listed although its people are
      {b, "h:+15550002"},        // Bob
      {b, "h:+15550003"},        // undated, last
  };
  EXPECT_EQ(found, expected);
  ASSERT_FALSE(everything.conversations.empty());
  EXPECT_EQ(everything.conversations.front().chat.participants, std::vector<std::string>{std::string(ann)});

  // With no devices named, every locked newest archive is reported.
  auto locked = everything.locked;
  std::ranges::sort(locked, {}, &LockedBackup::backup_id);
  EXPECT_EQ(locked, (std::vector<LockedBackup>{{c1, "Carol's iPhone"}, {c2, std::string(unnamed_locked_backup)}}));

  // Naming device A only hides the locked ones, and B is still searched.
  searched.device_udids = {"DEV-A"};
  const auto named = search(searched);
  EXPECT_TRUE(named.locked.empty());
  EXPECT_EQ(named.conversations, everything.conversations);

  searched.device_udids = {"DEV-C1"};
  EXPECT_EQ(search(searched).locked, (std::vector<LockedBackup>{{c1, "Carol's iPhone"}}));

  // A group just created finds nothing and reports every locked archive.
  const auto fresh = search(group("g2", "Empty"));
  EXPECT_TRUE(fresh.conversations.empty());
  EXPECT_EQ(fresh.locked.size(), 2u);
}

TEST_F(GroupSearch, EqualTimesSearchTheArchiveListedFirst) {
  archive(root(), "DEV-A", "2024-03-01_000000", 500, messages_of({one_to_one(1, ann)}, {day}));
  archive(root(), "DEV-A", "2024-03-02_000000", 500, messages_of({one_to_one(1, ann)}, {2 * day}));
  archive(root(), "DEV-A", "2024-01-01_000000", 100, messages_of({one_to_one(1, ann)}, {3 * day}));
  const auto listed = archive::scan_archives(root());
  ASSERT_EQ(listed.size(), 3u);
  const auto result = search(group("g1", "Ann", {std::string(ann)}));
  ASSERT_EQ(result.conversations.size(), 1u);
  EXPECT_EQ(result.conversations[0].backup_id, listed[0].copy_id);
}

}  // namespace
}  // namespace vlm::groups
