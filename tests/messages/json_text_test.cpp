// The long answers are written as JSON text directly; these suites hold that text to the library's
// dump of the same values, byte for byte: on every generation, plain and encrypted, and on strings
// of every escape class and of ill-formed UTF-8.

#include <gtest/gtest.h>

#include "messages/contacts.hpp"
#include "messages/conversations.hpp"
#include "messages/message_list.hpp"
#include "messages/search.hpp"
#include "messages_test_support.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"

namespace vlm::messages {
namespace {

using namespace testing;

// Every escape the writer has to make and bytes that pass as they are.
const std::vector<std::string> escaped_texts = {
    "",
    "plain text",
    "quote \" backslash \\ slash /",
    "\b\f\n\r\t",
    std::string("nul \0 one \x01 unit \x1f delete \x7f", 23),
    "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\x89 \xf4\x8f\xbf\xbf",
};

// Ill-formed UTF-8 of each kind: a stray continuation byte, a cut sequence, overlong forms, a
// surrogate, a code point past U+10FFFF, bytes that never start one, a sequence cut by the end.
const std::vector<std::string> ill_formed_texts = {
    "stray \x80 continuation",
    "cut \xe2\x82 sequence",
    "overlong \xc0\xaf and \xe0\x80\xaf",
    "surrogate \xed\xa0\x80",
    "past the end \xf4\x90\x80\x80",
    "never \xff\xfe",
    "cut at the end \xf0\x9f\x8e",
    "bad \xc3 then good \xc3\xa9 and \"escape\"\n",
};

std::vector<std::string> awkward_texts() {
  auto texts = escaped_texts;
  texts.insert(texts.end(), ill_formed_texts.begin(), ill_formed_texts.end());
  return texts;
}

TEST(JsonWriter, StringsAreWrittenAsTheLibraryDumpsThem) {
  for (const auto& text : awkward_texts()) {
    std::string written;
    util::JsonWriter json(written);
    json.string(text);
    EXPECT_EQ(written, util::to_compact_json(Json(text))) << ::testing::PrintToString(text);
  }
  for (const std::int64_t value :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1'700'000'000'123}, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max()}) {
    std::string written;
    util::JsonWriter(written).integer(value);
    EXPECT_EQ(written, util::to_compact_json(Json(value)));
  }
}

// Each string field of each answer carries each awkward text; absent values and empty lists too.
TEST(JsonWriter, EveryFieldOfTheLongAnswersMatchesTheLibrary) {
  std::vector<ChatMessage> messages;
  std::vector<ConversationSummary> conversations;
  std::vector<SearchHit> hits;
  ContactMap contacts;
  std::int64_t id = 1;
  for (const auto& text : awkward_texts()) {
    ChatMessage message;
    message.id = id;
    message.guid = text;
    message.text = text;
    message.is_from_me = id % 2 == 0;
    message.date_ms = id * 1000;
    message.sender = text;
    message.reaction = Reaction{"emoji", text, id % 3 == 0, text};
    message.attachments = {{text, text, text, id}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
    message.was_removed = id % 2 == 1;
    message.is_deleted = id % 3 == 1;
    message.was_edited = id % 5 == 1;
    messages.push_back(message);
    messages.push_back(ChatMessage{.id = -id, .guid = text});  // every optional absent, no attachment

    conversations.push_back({.id = id,
                             .guid = text,
                             .display_name = text,
                             .is_group = id % 2 == 0,
                             .participants = {text, "+15550000001"},
                             .last_message_date_ms = -id,
                             .last_message_preview = text,
                             .deleted_count = id,
                             .has_live_messages = id % 2 == 1});
    conversations.push_back({.id = -id, .guid = text});

    hits.push_back({.chat_id = id, .message_id = -id, .text = text, .date_ms = id, .is_from_me = true, .sender = text});
    hits.push_back({.chat_id = id, .message_id = id, .text = text});
    contacts.insert_or_assign(text + std::to_string(id), ContactSummary{id, text});
    ++id;
  }

  EXPECT_EQ(messages_json(messages), util::to_compact_json(Json(messages)));
  EXPECT_EQ(conversations_json(conversations), util::to_compact_json(Json(conversations)));
  EXPECT_EQ(search_hits_json(hits), util::to_compact_json(Json(hits)));
  EXPECT_EQ(contact_map_text(contacts), util::to_compact_json(contact_map_json(contacts)));

  EXPECT_EQ(messages_json({}), "[]");
  EXPECT_EQ(conversations_json({}), "[]");
  EXPECT_EQ(search_hits_json({}), "[]");
  EXPECT_EQ(contact_map_text({}), "{}");
}

struct Variant {
  SmsGeneration generation;
  Encryption encryption;
};

std::string variant_name(const ::testing::TestParamInfo<Variant>& info) {
  return generation_test_name(info.param.generation) +
         (info.param.encryption == Encryption::encrypted ? "_encrypted" : "_plain");
}

std::vector<Variant> variants() {
  std::vector<Variant> list;
  for (const auto generation : every_generation) {
    for (const auto encryption : {Encryption::plain, Encryption::encrypted}) list.push_back({generation, encryption});
  }
  return list;
}

// The phone's messages (reactions, edits, retractions, deleted messages, attachments), with texts
// of every escape class. (A stored text of ill-formed UTF-8 fails the reader before anything is
// written; the writer's replacement of such bytes is held to the library above.)
fixtures::SmsDbDescription awkward_phone(SmsGeneration generation) {
  auto d = phone_messages(generation);
  std::int64_t id = 60;
  for (const auto& text : escaped_texts) {
    fixtures::SmsMessage m;
    m.id = id;
    m.guid = guid_of_message(id);
    m.text = text;
    m.handle = std::string(ann);
    m.date = base_date + 10'000 + id;
    m.chats = {ann_sms_chat};
    if (id % 4 == 0) m.recoverable_chats = {ann_sms_chat};
    d.messages.push_back(std::move(m));
    ++id;
  }
  return d;
}

class AnswerText : public ::testing::TestWithParam<Variant> {};

TEST_P(AnswerText, TheAnswersOfTheGeneratedBackupMatchTheLibrary) {
  const Variant v = GetParam();
  Sandbox sandbox;
  const auto dir = write_backup_of(sandbox, awkward_phone(v.generation), v.encryption);
  const auto backup = open_phone_backup(dir, v.encryption);

  auto conversations = load_conversations(backup);
  ASSERT_TRUE(conversations) << conversations.error();
  ASSERT_FALSE(conversations->empty());
  EXPECT_EQ(conversations_json(*conversations), util::to_compact_json(Json(*conversations)));

  std::size_t attachments = 0;
  std::size_t reactions = 0;
  for (const std::int64_t chat : {ann_imessage_chat, ann_sms_chat, group_chat, deleted_only_chat, empty_chat}) {
    SCOPED_TRACE("chat " + std::to_string(chat));
    auto list = load_messages(backup, chat);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(messages_json(*list), util::to_compact_json(Json(*list)));
    auto written = conversation_json(backup, chat);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, util::to_compact_json(Json(*list)));
    for (const auto& message : *list) {
      attachments += message.attachments.size();
      reactions += message.reaction ? 1 : 0;
    }
  }
  // The fixture reaches the parts of a message that have their own writing (iOS 9 stores no
  // reactions).
  EXPECT_GT(attachments, 0U);
  if (v.generation != SmsGeneration::ios9) {
    EXPECT_GT(reactions, 0U);
  }

  for (const std::string_view query : {"", "t", "cut", "quote"}) {
    SearchFilters filters;
    if (query.empty()) filters.chat_id = ann_sms_chat;
    auto hits = run_message_search(backup, query, filters);
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(search_hits_json(*hits), util::to_compact_json(Json(*hits)));
  }

  auto contacts = load_contact_map(backup);
  ASSERT_TRUE(contacts) << contacts.error();
  EXPECT_FALSE(contacts->empty());
  EXPECT_EQ(contact_map_text(*contacts), util::to_compact_json(contact_map_json(*contacts)));
}

INSTANTIATE_TEST_SUITE_P(Backups, AnswerText, ::testing::ValuesIn(variants()), variant_name);

}  // namespace
}  // namespace vlm::messages
