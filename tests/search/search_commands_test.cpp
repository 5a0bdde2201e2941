// search_messages and prewarm_search_index through the real dispatcher: the answer's JSON, the
// strict decoding of the filters record, and the prewarm that answers at once and builds later.

#include <chrono>
#include <future>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "search_test_support.hpp"
#include "support/headless_host.hpp"
#include "util/json.hpp"

namespace vlm::search_testing {
namespace {

// Each of the three texts holds "hello", and the dates rise with the ids, so a plain search for
// that word gives 3, 2, 1. Message 3 is the one with a link and the one in chat 2; message 2 names
// no sender and therefore counts as sent by the user.
fixtures::SmsDbDescription two_chats() {
  fixtures::SmsDbDescription db;
  db.chats = {{.id = 1, .participants = {"+15550001"}}, {.id = 2, .participants = {"bob@example.com"}}};
  db.messages = {
      text_message(1, 1, "hello from Ann", 1000, "+15550001"),
      text_message(2, 1, "hello back", 2000),
      text_message(3, 2, "see https://example.com, hello", 3000, "bob@example.com"),
  };
  return db;
}

// Runs commands the way the page does, by name and JSON arguments. The sandbox is declared before
// the app, so it is built first and destroyed last, and the app lives wholly inside it.
class SearchCommands : public ::testing::Test {
 protected:
  SearchSandbox sandbox;
  testing::HeadlessApp app = testing::HeadlessApp::create();

  // Tests that look at the cache directory or the final events shut the runtime down themselves
  // first, so for those this is a second call.
  void TearDown() override {
    // A prewarm job may still run on the blocking pool; let it finish inside this test's sandbox.
    app.runtime->shutdown();
  }

  // Sends one command and blocks until its answer arrives. The promise is shared with the
  // callback, so it stays alive wherever the callback is kept or copied. The callback may run once
  // only: a second set_value would throw.
  host::CommandAnswer call(const std::string& name, const std::string& arguments) {
    auto parsed = util::parse_json(arguments);
    EXPECT_TRUE(parsed) << arguments;
    auto promise = std::make_shared<std::promise<host::CommandAnswer>>();
    auto future = promise->get_future();
    host::CommandCall command;
    command.name = name;
    // Arguments that do not parse have already failed the expectation above; the call then goes on
    // with an empty object.
    command.arguments = parsed.value_or(Json::object());
    command.respond = [promise](host::CommandAnswer answer) { promise->set_value(std::move(answer)); };
    EXPECT_TRUE(app::dispatch_command(app.handle, std::move(command))) << name;
    return future.get();
  }

  // For commands that must succeed: gives the parsed answer. An answer that does not parse comes
  // back as null.
  Json ok(const std::string& name, const std::string& arguments) {
    auto answer = call(name, arguments);
    EXPECT_TRUE(answer.ok) << answer.json;
    return util::parse_json(answer.json).value_or(Json());
  }

  // For commands that must fail. An error is a JSON string, so its quotes and escapes are removed
  // before comparing; an answer of another kind is returned raw, so that a failed comparison shows
  // it.
  std::string error(const std::string& name, const std::string& arguments) {
    auto answer = call(name, arguments);
    EXPECT_FALSE(answer.ok) << answer.json;
    auto text = util::parse_json(answer.json);
    return text && text->is_string() ? text->get<std::string>() : answer.json;
  }
};

// The answer is compared as text, because comparing parsed objects need not notice a changed order
// of fields.
TEST_F(SearchCommands, AnswersHitsAsObjectsInFieldOrder) {
  sandbox.write_backup(two_chats());
  // At 0 even this database of three messages is large enough for an index. The variable is
  // restored when the test body ends, which is before TearDown; the shutdown further down is in
  // the body so that the build ends under this setting.
  const ScopedEnv env("VELMARINTH_FTS_MIN", "0");
  auto answer = call("search_messages", R"({"udid":"00008030-001A2B3C4D5E6F70","query":"HELLO"})");
  ASSERT_TRUE(answer.ok) << answer.json;
  // GCC 12 sees an overlapping copy inside std::string's operator+ here, which cannot happen (a
  // false positive of its -Wrestrict, fixed in GCC 13).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  const auto hit = [](int chat, int message, std::string_view text, std::int64_t date, std::string_view sender) {
    // An empty sender stands for the user's own message: is_from_me is true and sender is null,
    // without quotes. Doubled braces are fmt's way to write one brace. The text goes in unescaped,
    // so this serves only texts without quotes or backslashes.
    return fmt::format(R"({{"chat_id":{},"message_id":{},"text":"{}","date_ms":{},"is_from_me":{},"sender":{}}})", chat,
                       message, text, unix_ms(date), sender.empty() ? "true" : "false",
                       sender.empty() ? "null" : "\"" + std::string(sender) + "\"");
  };
  // Hits of both chats are merged by date, newest first, not grouped by chat.
  EXPECT_EQ(answer.json, "[" + hit(2, 3, "see https://example.com, hello", 3000, "bob@example.com") + "," +
                             hit(1, 2, "hello back", 2000, "") + "," + hit(1, 1, "hello from Ann", 1000, "+15550001") +
                             "]");
#pragma GCC diagnostic pop
  // The index the search handed on is built before the runtime ends.
  app.runtime->shutdown();
  EXPECT_EQ(file_names(sandbox.search_cache()).size(), 1u);
}

TEST_F(SearchCommands, FiltersAsObjectArrayNullOrAbsent) {
  sandbox.write_backup(two_chats());
  const std::string udid = R"("udid":"00008030-001A2B3C4D5E6F70")";
  // An array gives the filters by position: [null,[2],null,null,"links",true] means chat list 2,
  // content "links" and deleted messages included, which leaves message 3. Null for a filter and
  // an unknown key change nothing. The from_ms case keeps message 2, whose date equals the bound.
  const std::pair<std::string, std::vector<std::int64_t>> cases[] = {
      {R"("query":"hello")", {3, 2, 1}},
      {R"("query":"hello","filters":null)", {3, 2, 1}},
      {R"("query":"hello","filters":{})", {3, 2, 1}},
      {R"("query":"hello","filters":{"chat_id":null,"content":null,"unknown":[1,2]})", {3, 2, 1}},
      {R"("query":"hello","filters":{"chat_id":1})", {2, 1}},
      {R"("query":"","filters":{"content":"links"})", {3}},
      {R"("query":"","filters":[null,[2],null,null,"links",true])", {3}},
      {R"("query":"hello","filters":[null,null,null,null,null,false])", {3, 2, 1}},
      {R"("query":"hello","filters":{"from_ms":)" + std::to_string(unix_ms(2000)) + "}", {3, 2}},
      {R"("query":"   ")", {}},
  };
  for (const auto& [arguments, expected] : cases) {
    const Json hits = ok("search_messages", "{" + udid + "," + arguments + "}");
    // Ids are collected in answer order, so the comparison also checks newest first.
    std::vector<std::int64_t> ids;
    for (const auto& hit : hits) ids.push_back(hit.at("message_id").get<std::int64_t>());
    EXPECT_EQ(ids, expected) << arguments;
  }
}

TEST_F(SearchCommands, RejectsIllFormedArguments) {
  const std::string prefix = "invalid args `filters` for command `search_messages`: ";
  // No backup is written in this test: the expected errors concern the arguments alone, which are
  // decoded before a backup is opened.
  const std::string udid = R"("udid":"00008030-001A2B3C4D5E6F70","query":"x")";
  // Decoding is strict. A float is refused even when whole (42.0), and 9223372036854775808 is one
  // more than an i64 holds. Unlike the other filters, include_deleted may be left out of an object
  // but not be null. Arrays must have six elements, and too few and too many are reported
  // differently.
  const std::pair<std::string, std::string> filter_cases[] = {
      {R"({"include_deleted":null})", "invalid type: null, expected a boolean"},
      {R"({"include_deleted":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"chat_id":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"chat_id":42.0})", "invalid type: floating point `42.0`, expected i64"},
      {R"({"chat_id":"42"})", "invalid type: string \"42\", expected i64"},
      {R"({"to_ms":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"chat_ids":3})", "invalid type: integer `3`, expected a sequence"},
      {R"({"chat_ids":[1,"2"]})", "invalid type: string \"2\", expected i64"},
      {R"({"content":5})", "invalid type: integer `5`, expected a string"},
      {R"("photos")", "invalid type: string \"photos\", expected struct SearchFilters"},
      {R"(true)", "invalid type: boolean `true`, expected struct SearchFilters"},
      {R"([null,null])", "invalid length 2, expected struct SearchFilters with 6 elements"},
      {R"([null,null,null,null,null,true,1])", "invalid length 7, expected fewer elements in array"},
      {R"([null,null,null,null,null,null])", "invalid type: null, expected a boolean"},
  };
  for (const auto& [filters, reason] : filter_cases) {
    EXPECT_EQ(error("search_messages", "{" + udid + R"(,"filters":)" + filters + "}"), prefix + reason) << filters;
  }
  // A missing key and a key that is null give different messages, though both name the argument at
  // fault.
  EXPECT_EQ(error("search_messages", R"({"udid":"x"})"),
            "invalid args `query` for command `search_messages`: command search_messages missing required key query");
  EXPECT_EQ(error("search_messages", R"({"udid":null,"query":"x"})"),
            "invalid args `udid` for command `search_messages`: invalid type: null, expected a string");
  EXPECT_EQ(error("search_messages", R"({"udid":"x","query":7})"),
            "invalid args `query` for command `search_messages`: invalid type: integer `7`, expected a string");
  EXPECT_EQ(error("prewarm_search_index", "{}"),
            "invalid args `udid` for command `prewarm_search_index`: command prewarm_search_index missing required "
            "key udid");
}

TEST_F(SearchCommands, LockedOrUnknownBackupsFailTheSearch) {
  // The backup is encrypted and nothing here unlocks it, so the search answers with a fixed marker
  // instead of a sentence.
  sandbox.write_backup(two_chats(), /*encrypted=*/true);
  EXPECT_EQ(error("search_messages", R"({"udid":"00008030-001A2B3C4D5E6F70","query":"hello"})"),
            "__VLM_ENCRYPTED_LOCKED__");
  // The backup is opened before the query is looked at.
  EXPECT_EQ(error("search_messages", R"({"udid":"00008030-001A2B3C4D5E6F70","query":"  "})"),
            "__VLM_ENCRYPTED_LOCKED__");
  // For an unknown backup only a failure with some text is required; the wording is left open.
  EXPECT_FALSE(error("search_messages", R"({"udid":"00008030-FFFFFFFFFFFFFFFF","query":"hello"})").empty());
}

TEST_F(SearchCommands, PrewarmAnswersNullAndBuildsTheIndex) {
  sandbox.write_backup(two_chats());
  const ScopedEnv env("VELMARINTH_FTS_MIN", "0");
  EXPECT_EQ(ok("prewarm_search_index", R"({"udid":"00008030-001A2B3C4D5E6F70"})"), Json(nullptr));
  // The command answers null without waiting for the build, so the test polls for a file every 20
  // ms, for 30 seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (file_names(sandbox.search_cache()).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A file may appear while the job is still at work. The count and the name are checked only once
  // the runtime has ended, so a leftover side file would show.
  app.runtime->shutdown();
  const auto names = file_names(sandbox.search_cache());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names.front().ends_with(".db"));
}

// The page learns of a build: one event as it starts, one as it ends. The search that needed it
// answers by scan meanwhile.
TEST_F(SearchCommands, ABuildIsAnnouncedAsItStartsAndEnds) {
  sandbox.write_backup(two_chats());
  const ScopedEnv env("VELMARINTH_FTS_MIN", "0");
  // Reads the host's recorded events afresh at each call and keeps the payloads of "search-index"
  // in the order they were sent.
  const auto index_events = [&] {
    std::vector<std::string> payloads;
    for (const auto& event : app.host->events()) {
      if (event.name == "search-index") payloads.push_back(event.payload_json);
    }
    return payloads;
  };
  // The index does not exist yet, but the search still returns all three hits.
  EXPECT_EQ(ok("search_messages", R"({"udid":"00008030-001A2B3C4D5E6F70","query":"hello"})").size(), 3u);
  const std::vector<std::string> one_build = {R"({"udid":"00008030-001A2B3C4D5E6F70","building":true})",
                                              R"({"udid":"00008030-001A2B3C4D5E6F70","building":false})"};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (index_events().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The whole list is compared, so a wrong order, a missing end or a second build fails. If the
  // wait ran out, the events that did arrive are shown.
  EXPECT_EQ(index_events(), one_build);
  // A current index is used without a build, and without a word to the page.
  EXPECT_EQ(ok("search_messages", R"({"udid":"00008030-001A2B3C4D5E6F70","query":"back"})").size(), 1u);
  EXPECT_EQ(ok("prewarm_search_index", R"({"udid":"00008030-001A2B3C4D5E6F70"})"), Json(nullptr));
  // Any job the prewarm started ends here, so a late event would be in the list compared next.
  app.runtime->shutdown();
  EXPECT_EQ(index_events(), one_build);
}

TEST_F(SearchCommands, PrewarmOfWhatCannotBeIndexedLeavesNothing) {
  sandbox.write_backup(two_chats());
  // The database has three messages, far below 1000.
  const ScopedEnv env("VELMARINTH_FTS_MIN", "1000");
  // No such backup, and a database below the threshold.
  EXPECT_EQ(ok("prewarm_search_index", R"({"udid":"00008030-FFFFFFFFFFFFFFFF"})"), Json(nullptr));
  EXPECT_EQ(ok("prewarm_search_index", R"({"udid":"00008030-001A2B3C4D5E6F70"})"), Json(nullptr));
  // Only after the jobs have ended does an empty cache directory prove that nothing was built.
  app.runtime->shutdown();
  EXPECT_TRUE(file_names(sandbox.search_cache()).empty());
}

TEST_F(SearchCommands, PrewarmOfALockedBackupLeavesNothing) {
  sandbox.write_backup(two_chats(), /*encrypted=*/true);
  const ScopedEnv env("VELMARINTH_FTS_MIN", "0");
  // Prewarm answers null here too, where a search of the same backup fails with the locked marker.
  EXPECT_EQ(ok("prewarm_search_index", R"({"udid":"00008030-001A2B3C4D5E6F70"})"), Json(nullptr));
  app.runtime->shutdown();
  EXPECT_TRUE(file_names(sandbox.search_cache()).empty());
  // With an error code the iterator starts at its end if the directory does not exist, so the loop
  // is skipped instead of throwing.
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(sandbox.sandbox().decryption_root(), ignored)) {
    EXPECT_NE(entry.path().filename(), "search-index.db");
  }
}

}  // namespace
}  // namespace vlm::search_testing
