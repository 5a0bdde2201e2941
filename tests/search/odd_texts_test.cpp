// Texts that real backups hold and a strict reader trips on: ill-formed UTF-8 in a message text,
// a chat name and an attachment name, a NUL inside a text, and a row that cannot be read at all.
// The conversation is listed whole, U+FFFD stands in place, and the index and the row-by-row
// search give the same hits.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "messages/conversations.hpp"
#include "messages/message_list.hpp"
#include "messages/search_cache.hpp"
#include "search_test_support.hpp"

namespace vlm::search_testing {
namespace {

using namespace std::string_literals;

constexpr std::string_view ann = "+15550001";
constexpr std::string_view replacement = "\xEF\xBF\xBD";

constexpr std::string_view bad_text = "bad \xFF byte caf\xC3 here";
constexpr std::string_view bad_text_read = "bad \xEF\xBF\xBD byte caf\xEF\xBF\xBD here";
const std::string nul_text = "Hi\0NUL\0end apple"s;
constexpr std::string_view bad_chat_name = "Fam\xE9ly";
constexpr std::string_view bad_chat_name_read = "Fam\xEF\xBF\xBDly";
constexpr std::string_view bad_filename = "~/Library/SMS/Attachments/ab/03/A/caf\xE9.JPG";
constexpr std::string_view bad_filename_read = "~/Library/SMS/Attachments/ab/03/A/caf\xEF\xBF\xBD.JPG";

// Chat 1 (Ann) holds the odd messages, the newest of them the ill-formed text; chat 2 (a named
// group) is there for its name.
fixtures::SmsDbDescription odd_messages() {
  fixtures::SmsDbDescription db;
  db.chats = {
      {.id = 1, .participants = {std::string(ann)}},
      {.id = 2,
       .style = fixtures::group_chat_style,
       .display_name = std::string(bad_chat_name),
       .participants = {std::string(ann), "bob@example.com"}},
  };
  const std::string a(ann);
  db.messages.push_back(text_message(1, 1, "plain apple pie", 1000, a));
  db.messages.push_back(text_message(2, 1, nul_text, 2000, a));
  auto photo = text_message(3, 1, "photo of a byte", 3000);
  photo.attachments = {{.filename = std::string(bad_filename), .mime_type = std::nullopt}};
  db.messages.push_back(std::move(photo));
  db.messages.push_back(text_message(4, 2, "group byte chatter", 4000, a));
  db.messages.push_back(text_message(5, 1, std::string(bad_text), 5000, a));
  return db;
}

std::vector<std::int64_t> ids_of(const std::vector<messages::SearchHit>& hits) {
  std::vector<std::int64_t> ids;
  for (const auto& hit : hits) ids.push_back(hit.message_id);
  return ids;
}

TEST(OddTexts, IllFormedTextsAreReadWithReplacementCharacters) {
  SearchSandbox sandbox;
  const auto backup = sandbox.write_backup(odd_messages());

  auto list = messages::load_messages(backup, 1);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ(list->back().text, std::string(bad_text_read));
  EXPECT_EQ((*list)[1].text, nul_text);  // the NUL and what follows it kept
  ASSERT_EQ((*list)[2].attachments.size(), 1u);
  EXPECT_EQ((*list)[2].attachments[0].filename, std::string(bad_filename_read));

  auto chats = messages::load_conversations(backup);
  ASSERT_TRUE(chats) << chats.error();
  ASSERT_EQ(chats->size(), 2u);
  EXPECT_EQ((*chats)[0].id, 1);
  EXPECT_EQ((*chats)[0].last_message_preview, std::string(bad_text_read));
  EXPECT_EQ((*chats)[1].display_name, std::string(bad_chat_name_read));
}

TEST(OddTexts, IndexAndScanFindTheSameHits) {
  SearchSandbox sandbox;
  const auto backup = sandbox.write_backup(odd_messages());
  struct Case {
    std::string query;
    messages::SearchFilters filters;
    std::vector<std::int64_t> expected;  // message ids, newest first
  };
  const std::vector<Case> cases = {
      // ill-formed text
      {"byte", {}, {5, 4, 3}},
      {std::string(replacement), {}, {5}},
      {std::string(replacement) + " byte", {}, {5}},
      {"caf" + std::string(replacement), {}, {5}},
      // NUL inside a text
      {"apple", {}, {2, 1}},
      {"end apple", {}, {2}},
      {"nul", {}, {2}},
      {"hi", {}, {2}},
      {"i\0n"s, {}, {2}},
      {"hi\0nul\0end"s, {}, {2}},
      // ill-formed attachment name: still a photo by its extension
      {"", {.content = "photos"}, {3}},
      {"byte", {.content = "photos"}, {3}},
  };
  for (const auto& c : cases) {
    const auto indexed = search(backup, c.query, c.filters, SearchMode::indexed);
    const auto scanned = search(backup, c.query, c.filters, SearchMode::scan);
    EXPECT_EQ(indexed, scanned) << c.query;
    EXPECT_EQ(ids_of(scanned), c.expected) << c.query;
  }
  const auto hits = search(backup, "here", {}, SearchMode::indexed);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].text, bad_text_read);
}

// A row with a NULL date, which no lenient reading can mend.
void null_date_of(const fs::path& stored_sms_db, std::int64_t message_id) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(stored_sms_db.c_str(), &db), SQLITE_OK);
  const std::string sql =
      "PRAGMA journal_mode = DELETE; UPDATE message SET date = NULL WHERE ROWID = " + std::to_string(message_id);
  char* error = nullptr;
  const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string text = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(code, SQLITE_OK) << text;
}

TEST(OddTexts, UnreadableRowIsSkippedWithALine) {
  SearchSandbox sandbox;
  const auto backup = sandbox.write_backup(odd_messages());
  null_date_of(sandbox.stored_sms_db(), 1);

  ::testing::internal::CaptureStderr();
  auto list = messages::load_messages(backup, 1);
  const std::string listing = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 3u);
  EXPECT_EQ(listing, "[messages] skipped message 1: Invalid column type Null at index: 5, name: date\n");

  for (const auto mode : {SearchMode::scan, SearchMode::indexed}) {
    ::testing::internal::CaptureStderr();
    const auto hits = search(backup, "apple", {}, mode);
    const std::string searching = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids_of(hits), std::vector<std::int64_t>{2});
    EXPECT_NE(searching.find("[messages] skipped message 1: "), std::string::npos) << searching;
  }
}

TEST(OddTexts, FailedBuildIsNotRetriedForTheSameDatabase) {
  SearchSandbox sandbox;
  const auto backup = sandbox.write_backup(odd_messages());
  auto cache = messages::search_cache_dir();
  ASSERT_TRUE(cache) << cache.error();
  fs::create_directories(cache->parent_path());
  backup::testing::write_all(*cache, "in the way");  // a file where the index folder should be

  const ScopedEnv threshold("VELMARINTH_FTS_MIN", "0");
  int notices = 0;
  const messages::IndexBuildNotice notice = [&](bool) { ++notices; };
  for (int search_number = 0; search_number < 3; ++search_number) {
    ::testing::internal::CaptureStderr();
    auto hits = messages::run_message_search(backup, "apple", {}, notice);
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(ids_of(*hits), (std::vector<std::int64_t>{2, 1}));
    // Every search says it falls back; only the first tried to build.
    EXPECT_TRUE(diagnostics.starts_with("[search-index] falling back to full scan: create index dir: ")) << diagnostics;
  }
  EXPECT_EQ(notices, 2);  // one building, one finished
}

}  // namespace
}  // namespace vlm::search_testing
