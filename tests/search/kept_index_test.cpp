// The index of a backup kept from one process to the next: each search a vlm-invoke of its own, as
// each start of the application is a process of its own.

#include <sys/stat.h>

#include <chrono>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "messages/search_index.hpp"
#include "search_test_support.hpp"
#include "support/invoke_session.hpp"
#include "util/json.hpp"

namespace vlm::search_testing {
namespace {

using namespace std::chrono_literals;

fixtures::SmsDbDescription notes(int count, std::string_view word) {
  fixtures::SmsDbDescription db;
  db.chats = {{.id = 1, .participants = {"+15550001"}}};
  for (int id = 1; id <= count; ++id) {
    db.messages.push_back(text_message(id, 1, fmt::format("{} number {}", word, id), 1000 + id, "+15550001"));
  }
  return db;
}

struct SearchRun {
  std::size_t hits = 0;
  int builds = 0;  // "search-index" events with building true
};

class KeptIndex : public ::testing::Test {
 protected:
  SearchSandbox sandbox;

  // One process: a search, answered at once, and whatever build it hands on, finished before the
  // process ends.
  SearchRun search(std::string_view query) {
    const Json args = {{"udid", std::string(SearchSandbox::udid)}, {"query", std::string(query)}};
    const auto done = vlm::testing::invoke_lines(
        VLM_INVOKE, sandbox.sandbox().root(),
        vlm::testing::request_lines(std::vector<std::pair<std::string, Json>>{{"search_messages", args}}),
        {.timeout = 120s, .environment = {{"VELMARINTH_FTS_MIN", "0"}}});
    SearchRun run;
    if (!done) {
      ADD_FAILURE() << "vlm-invoke did not finish: " << done.error().message;
      return run;
    }
    EXPECT_EQ(done->answers.size(), 1u);
    if (done->answers.empty()) return run;
    EXPECT_EQ(done->answers[0]["ok"], true) << done->answers[0].dump();
    run.hits = done->answers[0]["value"].size();
    for (const auto& event : done->events) {
      if (event["event"] == "search-index" && event["payload"]["building"] == true) ++run.builds;
    }
    return run;
  }

  ino_t index_inode() {
    const auto index = messages::plain_index_path(sandbox.search_cache(), sandbox.stored_sms_db());
    struct stat info {};
    return ::stat(index.c_str(), &info) == 0 ? info.st_ino : 0;
  }
};

TEST_F(KeptIndex, BuiltOnceAndKeptByTheNextProcess) {
  sandbox.write_backup(notes(40, "hello"));
  // The first search answers by scan and leaves the build to the blocking pool.
  const auto first = search("hello");
  EXPECT_EQ(first.hits, 40u);
  EXPECT_EQ(first.builds, 1);
  const ino_t built = index_inode();
  ASSERT_NE(built, 0u);

  const auto second = search("number 1");
  EXPECT_EQ(second.hits, 11u);  // 1 and 10 to 19
  EXPECT_EQ(second.builds, 0);
  EXPECT_EQ(index_inode(), built);
}

TEST_F(KeptIndex, RebuiltWhenTheDatabaseChanges) {
  struct Change {
    const char* what;
    std::string_view word;    // every text's first word (all of one length)
    bool same_size_and_time;  // the new file given the old one's size and time
  };
  sandbox.write_backup(notes(30, "hello"));
  ASSERT_EQ(search("hello").builds, 1);
  std::string_view before = "hello";
  for (const Change change :
       {Change{"written anew", "jello", false}, Change{"put back with the old size and time", "cello", true}}) {
    SCOPED_TRACE(change.what);
    ASSERT_EQ(search(before).builds, 0);
    const auto db = sandbox.stored_sms_db();
    const auto size = fs::file_size(db);
    const auto time = fs::last_write_time(db);
    sandbox.replace_sms_db(notes(30, change.word));
    if (change.same_size_and_time) {
      ASSERT_EQ(fs::file_size(db), size);
      fs::last_write_time(db, time);
    }
    const auto after = search(change.word);
    EXPECT_EQ(after.hits, 30u);
    EXPECT_EQ(after.builds, 1);
    const auto next = search(change.word);
    EXPECT_EQ(next.hits, 30u);
    EXPECT_EQ(next.builds, 0);
    EXPECT_EQ(search(before).hits, 0u);
    before = change.word;
  }
}

}  // namespace
}  // namespace vlm::search_testing
