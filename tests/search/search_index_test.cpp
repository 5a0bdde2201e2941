// The full-text index on real files: the threshold, where the index lives, reuse while sms.db is
// unchanged, rebuild after it changes or when the stamp is wrong, one build under concurrent
// searches, the fall-back when it cannot be built, and its removal at start.

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <latch>
#include <limits>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "messages/backup_databases.hpp"
#include "messages/search.hpp"
#include "messages/search_cache.hpp"
#include "messages/search_index.hpp"
#include "search_test_support.hpp"
#include "support/temp_tree.hpp"

namespace vlm::search_testing {
namespace {

using messages::ensure_search_index;
using messages::parse_fts_threshold;

// Builds one chat whose messages have ids 1 to count and dates 1000 + id, so newer always means a
// higher id. Texts read like "hello number 3": the word finds every message, "number 3" finds only
// id 3 while count stays below 30. A count of 0 leaves the chat without messages.
fixtures::SmsDbDescription greetings(int count, std::string_view word = "hello") {
  fixtures::SmsDbDescription db;
  db.chats = {{.id = 1, .participants = {"+15550001"}}};
  for (int id = 1; id <= count; ++id) {
    db.messages.push_back(text_message(id, 1, fmt::format("{} number {}", word, id), 1000 + id, "+15550001"));
  }
  return db;
}

// Tells whether a file was touched: replacing it by a rename brings another inode, writing it in
// place moves the modification time. Equal values therefore mean neither has happened.
struct FileIdentity {
  ino_t inode = 0;
  std::int64_t modified_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A file that cannot be read by stat gives the zero identity, so two missing files compare equal.
// Take the path from a call that has already proved the file is there.
FileIdentity identity_of(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return {};
  // The cast comes before the multiplication so that the product is computed in 64 bits:
  // 1,700,000,000 seconds become 1,700,000,000,000,000,000 nanoseconds, which still fits.
  return {info.st_ino, static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// Reads the stamp straight from the index file, past the code under test. A file that does not
// open, a missing meta table and a missing row all end in nullopt.
std::optional<std::string> stored_stamp(const fs::path& index) {
  auto db = util::SqliteConnection::open(index, util::SqliteOpenMode::read_only);
  if (!db) return std::nullopt;
  auto statement = db->prepare("SELECT v FROM meta WHERE k = 'stamp'");
  if (!statement) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row) return std::nullopt;
  return statement->text_if_text(0);
}

fs::path only_index_in(const fs::path& folder) {
  const auto names = file_names(folder);
  if (names.size() != 1) {
    // The ASSERT macros need a function returning void, so this records the failure and returns an
    // empty path. The calling test goes on running with that path.
    ADD_FAILURE() << "expected one index file in " << folder << ", found " << names.size();
    return {};
  }
  return folder / names.front();
}

TEST(FtsThreshold, ParsesASignedDecimalOrFallsBackToTheDefault) {
  constexpr std::int64_t fallback = 50'000;
  // The whole text must be a number: blanks, a fraction or an exponent give the default instead of
  // a partly parsed value. "007" is 7, so a leading zero does not change the base. The last four
  // rows take both ends of the 64-bit range and the first value beyond each, which falls back
  // rather than being clamped.
  const std::pair<std::optional<std::string_view>, std::int64_t> cases[] = {
      {std::nullopt, fallback},
      {"", fallback},
      {"0", 0},
      {"-5", -5},
      {"+100", 100},
      {"007", 7},
      {" 100", fallback},
      {"100 ", fallback},
      {"1.5", fallback},
      {"1e3", fallback},
      {"+", fallback},
      {"-", fallback},
      {"+-1", fallback},
      {"0x10", fallback},
      {"\xef\xbc\x91", fallback},  // a full-width digit
      {"\xff", fallback},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", fallback},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", fallback},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(parse_fts_threshold(value), expected) << (value ? std::string(*value) : "<absent>");
  }
  const ScopedEnv absent("VELMARINTH_FTS_MIN", std::nullopt);
  EXPECT_EQ(messages::fts_threshold(), fallback);
  // This guard lies inside the scope of the one above. Locals are destroyed in reverse order, so
  // this setting is undone first and the outer one after it.
  const ScopedEnv set("VELMARINTH_FTS_MIN", "+12");
  EXPECT_EQ(messages::fts_threshold(), 12);
}

TEST(SearchIndexNames, TemporaryBuildFileAndStamp) {
  // The .db ending is replaced by .tmp- and both numbers, and the folder stays the same. The
  // rename that puts a finished build in place then never crosses a file system.
  EXPECT_EQ(messages::temporary_build_path("/cache/0123456789abcdef.db", 4242, 7),
            fs::path("/cache/0123456789abcdef.tmp-4242-7"));
  EXPECT_EQ(messages::temporary_build_path("/work/search-index.db", 1, 0), fs::path("/work/search-index.tmp-1-0"));

  SearchSandbox sandbox;
  const fs::path file = sandbox.sandbox().root() / "stamped";
  backup::testing::write_all(file, "twelve bytes");
  // The second entry is the modification time. Fixing it makes the expected stamp a constant: 12
  // bytes, then 1,700,000,000 seconds and 123,456,789 nanoseconds written as one number.
  struct timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(messages::source_stamp(file), "12:1700000000123456789");
  EXPECT_EQ(messages::source_stamp(sandbox.sandbox().root() / "missing"), std::nullopt);
}

TEST(SearchIndex, IndexesAtTheThresholdAndNotBelowIt) {
  SearchSandbox sandbox;
  const auto backup = sandbox.write_backup(greetings(5));
  auto db = messages::open_message_db(backup);
  ASSERT_TRUE(db) << db.error();
  {
    // Five messages are one short of 6. The outer result still holds a value, as being below the
    // threshold is no error; the empty optional inside it says that there is no index.
    const ScopedEnv env("VELMARINTH_FTS_MIN", "6");
    auto index = ensure_search_index(backup, *db);
    ASSERT_TRUE(index) << index.error();
    EXPECT_FALSE(index->has_value());
    EXPECT_TRUE(file_names(sandbox.search_cache()).empty());
  }
  {
    // With the variable absent the default of 50,000 applies, far above five messages.
    const ScopedEnv env("VELMARINTH_FTS_MIN", std::nullopt);
    auto index = ensure_search_index(backup, *db);
    ASSERT_TRUE(index) << index.error();
    EXPECT_FALSE(index->has_value());
  }
  // The threshold is inclusive: five messages at a threshold of 5 are indexed. The checks above
  // need to come first, since they expect a folder without any index.
  const ScopedEnv env("VELMARINTH_FTS_MIN", "5");
  auto index = ensure_search_index(backup, *db);
  ASSERT_TRUE(index) << index.error();
  ASSERT_TRUE(index->has_value());
  EXPECT_EQ((*index)->parent_path(), sandbox.search_cache());
  EXPECT_EQ(file_names(sandbox.search_cache()), std::vector<std::string>{(*index)->filename().string()});
  // The name comes from the path of the sms.db it indexes.
  EXPECT_EQ(**index, messages::plain_index_path(sandbox.search_cache(), sandbox.stored_sms_db()));
  EXPECT_EQ(stored_stamp(**index), messages::source_stamp(sandbox.stored_sms_db()));

  auto candidates = messages::search_index_candidates(backup, *db, "number 3");
  ASSERT_TRUE(candidates);
  EXPECT_EQ(*candidates, std::vector<std::int64_t>{3});
}

// How many statements of sms.db count its messages, while `work` runs.
int message_counts_during(const util::SqliteConnection& db, const std::function<void()>& work) {
  int counts = 0;
  // SQLite takes a plain function pointer, so the lambda captures nothing and reaches the counter
  // through the context argument. Only statements of this one connection are seen; a count made
  // through another connection would be missed.
  sqlite3_trace_v2(
      db.handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* context, void* statement, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        // The match is on the literal SQL text. If the counting statement is ever spelled
        // differently, the counts here drop to 0 and the tests need the new spelling.
        if (sql != nullptr && std::string_view(sql).find("COUNT(*) FROM message") != std::string_view::npos) {
          ++*static_cast<int*>(context);
        }
        return 0;
      },
      &counts);
  work();
  // Tracing has to stop before returning, because the registered context points at the local
  // counter.
  sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
  return counts;
}

// Counting a million messages costs more than a search: the count is taken once per stamp of
// sms.db, whether the database is indexed or below the threshold.
TEST(SearchIndex, MessagesAreCountedOncePerStamp) {
  SearchSandbox sandbox;
  const auto backup = sandbox.write_backup(greetings(5));
  auto db = messages::open_message_db(backup);
  ASSERT_TRUE(db) << db.error();
  // An ASSERT in here leaves only the lambda, not the test around it. The caller still compares
  // the number of counts afterwards.
  const auto ensure_thrice = [&](bool indexed) {
    for (int i = 0; i < 3; ++i) {
      auto index = ensure_search_index(backup, *db);
      ASSERT_TRUE(index) << index.error();
      EXPECT_EQ(index->has_value(), indexed);
    }
  };
  {
    // Three calls below the threshold run one count between them, so the result is remembered even
    // though no index file exists to hold it.
    const ScopedEnv env("VELMARINTH_FTS_MIN", "6");
    EXPECT_EQ(message_counts_during(*db, [&] { ensure_thrice(false); }), 1);
  }
  {
    // The build uses the count already taken, and the index keeps it.
    const ScopedEnv env("VELMARINTH_FTS_MIN", "5");
    EXPECT_EQ(message_counts_during(*db, [&] { ensure_thrice(true); }), 0);
  }
  // A new stamp is counted again.
  sandbox.replace_sms_db(greetings(7));
  // The two added seconds force another modification time, and so another stamp, even if the
  // rewrite falls into the same clock tick as the first write.
  fs::last_write_time(sandbox.stored_sms_db(), fs::last_write_time(sandbox.stored_sms_db()) + std::chrono::seconds(2));
  // A connection opened after the rewrite reads the new rows, and the trace is set on this one.
  // Seven messages pass the threshold of 6, which the five earlier ones did not.
  auto fresh = messages::open_message_db(backup);
  ASSERT_TRUE(fresh) << fresh.error();
  const ScopedEnv env("VELMARINTH_FTS_MIN", "6");
  EXPECT_EQ(message_counts_during(*fresh,
                                  [&] {
                                    auto index = ensure_search_index(backup, *fresh);
                                    ASSERT_TRUE(index) << index.error();
                                    EXPECT_TRUE(index->has_value());
                                  }),
            1);
}

TEST(SearchIndex, EmptyDatabaseGetsAnEmptyIndex) {
  SearchSandbox sandbox;
  const auto backup = sandbox.write_backup(greetings(0));
  auto db = messages::open_message_db(backup);
  ASSERT_TRUE(db) << db.error();
  // Zero messages reach a threshold of 0, so an index is built. An empty candidate list means
  // "nothing matches", which differs from having no candidates at all, where a scan would be
  // needed.
  const ScopedEnv env("VELMARINTH_FTS_MIN", "0");
  auto candidates = messages::search_index_candidates(backup, *db, "hello");
  ASSERT_TRUE(candidates);
  EXPECT_TRUE(candidates->empty());
  EXPECT_EQ(file_names(sandbox.search_cache()).size(), 1u);
}

TEST(SearchIndex, ShortQueriesNeverBuildTheIndexButUseACurrentOne) {
  SearchSandbox sandbox;
  const auto backup = sandbox.write_backup(greetings(3));
  // Length is judged in characters after outer blanks are dropped. " he " finds all three texts
  // although none contains it with its blanks, and the two accented letters count as two
  // characters although they take four bytes.
  const std::pair<std::string_view, std::size_t> queries[] = {{"he", 3}, {" he ", 3}, {"h", 3}, {"\u00e9\u00e9", 0}};
  for (const auto& [query, count] : queries) {
    EXPECT_EQ(search(backup, query, {}, SearchMode::indexed).size(), count) << query;
  }
  EXPECT_TRUE(file_names(sandbox.search_cache()).empty());
  // Three characters are enough to build the index, which the remaining checks of this test rely
  // on.
  EXPECT_EQ(search(backup, "hel", {}, SearchMode::indexed).size(), 3u);
  EXPECT_EQ(file_names(sandbox.search_cache()).size(), 1u);

  // Now the index is there, short queries are looked up in its folded texts.
  auto db = messages::open_message_db(backup);
  ASSERT_TRUE(db) << db.error();
  const ScopedEnv env("VELMARINTH_FTS_MIN", "0");
  // The expected ids run from newest to oldest, so the order of the candidates is checked as well
  // as their set.
  const std::pair<std::string_view, std::vector<std::int64_t>> short_queries[] = {
      {"he", {3, 2, 1}}, {"3", {3}}, {"\u00e9\u00e9", {}}};
  for (const auto& [query, expected] : short_queries) {
    auto candidates = messages::open_search_candidates(backup, *db, query, std::nullopt, std::nullopt);
    ASSERT_TRUE(candidates) << query;
    std::vector<std::int64_t> ids;
    // Each step gives an error, an id or an empty optional, and the empty optional marks the end.
    while (true) {
      auto id = candidates->next();
      ASSERT_TRUE(id) << id.error();
      if (!*id) break;
      ids.push_back(**id);
    }
    EXPECT_EQ(ids, expected) << query;
  }
  // Above the database's count the index is not current for the threshold, and nothing is built.
  const ScopedEnv high("VELMARINTH_FTS_MIN", "4");
  EXPECT_FALSE(messages::open_search_candidates(backup, *db, "he", std::nullopt, std::nullopt));
}

TEST(SearchIndex, ShortQueriesFindTheScansHitsAcrossRunsOfFoldedTexts) {
  // 3,000 texts of about 110 bytes: the folded texts span two runs of the index.
  fixtures::SmsDbDescription db;
  db.chats = {{.id = 1, .participants = {"+15550001"}}};
  for (int id = 1; id <= 3000; ++id) {
    // The parts serve the queries below: the repeated letter is z when id % 26 is 25, which "zz"
    // finds, and the last digit is id % 7, so " 5" finds texts through its leading blank. The
    // accented word has a capital and a small letter, so matching must ignore case outside ASCII
    // too.
    db.messages.push_back(text_message(
        id, 1,
        fmt::format("Message {} \u00c9t\u00e9 {} {}", id, std::string(80, static_cast<char>('a' + id % 26)), id % 7),
        1000 + id, "+15550001"));
  }
  SearchSandbox sandbox;
  const auto backup = sandbox.write_backup(db);
  // All 3,000 texts match, so the 200 hits are the result limit at work and not the number of
  // matches.
  ASSERT_EQ(search(backup, "message", {}, SearchMode::indexed).size(), 200u);  // builds the index
  // Dates are 1000 + id, so this window covers the ids around 300 to 500.
  const messages::SearchFilters window{.from_ms = unix_ms(1300), .to_ms = unix_ms(1500)};
  for (const std::string_view query : {"99", "\u00e9", "q", "6", "zz", " 5"}) {
    for (const auto& filters : {messages::SearchFilters{}, window}) {
      const auto indexed = search(backup, query, filters, SearchMode::indexed);
      // Whole hit lists are compared, so both ways must agree on order, on fields and on which
      // hits survive the limit.
      EXPECT_EQ(indexed, search(backup, query, filters, SearchMode::scan)) << query;
    }
  }
  EXPECT_EQ(search(backup, "99", window, SearchMode::indexed).size(), 2u);  // 399 and 499
}

TEST(SearchIndex, ReusedWhileUnchangedRebuiltAfterAChange) {
  SearchSandbox sandbox;
  const auto backup = sandbox.write_backup(greetings(4));
  ASSERT_EQ(search(backup, "hello", {}, SearchMode::indexed).size(), 4u);
  const fs::path index = only_index_in(sandbox.search_cache());
  const auto built = identity_of(index);

  ASSERT_EQ(search(backup, "number 2", {}, SearchMode::indexed).size(), 1u);
  // Same inode and same modification time: the second search neither replaced the index nor wrote
  // to it.
  EXPECT_EQ(identity_of(index), built) << "an unchanged sms.db must reuse its index";

  sandbox.replace_sms_db(greetings(2, "fresh"));
  // Even a rewrite within the clock's resolution changes the stamp through the new time set here.
  const auto later = fs::last_write_time(sandbox.stored_sms_db()) + std::chrono::seconds(2);
  fs::last_write_time(sandbox.stored_sms_db(), later);

  EXPECT_EQ(search(backup, "fresh", {}, SearchMode::indexed).size(), 2u);
  EXPECT_TRUE(search(backup, "hello", {}, SearchMode::indexed).empty());
  // The index keeps its name because the name depends on the path of sms.db and not on its
  // content. A rebuild replaces the old file and does not leave a second one beside it.
  EXPECT_EQ(file_names(sandbox.search_cache()), std::vector<std::string>{index.filename().string()});
  EXPECT_EQ(stored_stamp(index), messages::source_stamp(sandbox.stored_sms_db()));
}

// The readers merge sms.db-wal, so rows only in the log are searchable, and a new log alone
// (sms.db untouched) must not leave an index of the old one.
TEST(SearchIndex, RebuiltWhenOnlyTheWriteAheadLogChanges) {
  SearchSandbox sandbox;
  auto first = greetings(4);
  first.messages_in_wal = 1;
  const auto backup = sandbox.write_backup(first);
  ASSERT_EQ(search(backup, "number 4", {}, SearchMode::indexed).size(), 1u);
  const fs::path index = only_index_in(sandbox.search_cache());
  // Taken before the log is rewritten and compared again afterwards, to prove that a rebuild can
  // only be due to the log.
  const auto sms_db_before = identity_of(sandbox.stored_sms_db());

  auto second = greetings(3);
  second.messages.push_back(text_message(4, 1, "fresh number 4", 1004, "+15550001"));
  second.messages_in_wal = 1;
  auto files = fixtures::build_sms_db(second);
  // The description must really produce a log; without one there would be nothing to write over
  // the stored file.
  ASSERT_TRUE(files && files->wal) << (files ? "no log" : files.error());
  const auto* stored_wal = sandbox.written().find(fixtures::home_domain, std::string(fixtures::sms_db_path) + "-wal");
  ASSERT_NE(stored_wal, nullptr);
  {
    std::ofstream out(stored_wal->stored_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(files->wal->data()), static_cast<std::streamsize>(files->wal->size()));
  }
  fs::last_write_time(stored_wal->stored_path, fs::last_write_time(stored_wal->stored_path) + std::chrono::seconds(2));
  ASSERT_EQ(identity_of(sandbox.stored_sms_db()), sms_db_before);

  EXPECT_EQ(search(backup, "fresh", {}, SearchMode::indexed).size(), 1u);
  // The old text of message 4 was "hello number 4", which only the first log held. A hit here
  // would come from the earlier state.
  EXPECT_EQ(search(backup, "hello number 4", {}, SearchMode::indexed).size(), 0u);
  EXPECT_EQ(file_names(sandbox.search_cache()), std::vector<std::string>{index.filename().string()});
}

TEST(SearchIndex, WrongOrMissingStampIsRebuilt) {
  const std::pair<std::string_view, std::string_view> damages[] = {
      {"other stamp", "UPDATE meta SET v = '1:2' WHERE k = 'stamp'"},
      {"no stamp row", "DELETE FROM meta"},
      {"stamp not text", "UPDATE meta SET v = x'00' WHERE k = 'stamp'"},
      {"no meta table", "DROP TABLE meta"},
      // Made by another version: other SQL, or texts folded another way.
      {"other version", "UPDATE meta SET v = 'folded-chunks-quotes-apps' WHERE k = 'layout'"},
  };
  for (const auto& [name, sql] : damages) {
    SCOPED_TRACE(std::string(name));
    // Each damage gets a sandbox and an index of its own, so the effects do not add up.
    SearchSandbox sandbox;
    const auto backup = sandbox.write_backup(greetings(3));
    ASSERT_EQ(search(backup, "hello", {}, SearchMode::indexed).size(), 3u);
    const fs::path index = only_index_in(sandbox.search_cache());
    // Leave only the one row that the damaged index would wrongly offer as candidates.
    backup::testing::run_sql(index, std::string("DELETE FROM ord WHERE pos != 1;") + std::string(sql));

    // With its single remaining row, a reused index would give one hit. Three hits show that it
    // was rebuilt, and the stamp read next shows that the new file carries the right one.
    EXPECT_EQ(search(backup, "hello", {}, SearchMode::indexed).size(), 3u);
    EXPECT_EQ(stored_stamp(index), messages::source_stamp(sandbox.stored_sms_db()));
    EXPECT_EQ(file_names(sandbox.search_cache()).size(), 1u);
  }
  // A file that is no database at all.
  SearchSandbox sandbox;
  const auto backup = sandbox.write_backup(greetings(3));
  ASSERT_EQ(search(backup, "hello", {}, SearchMode::indexed).size(), 3u);
  const fs::path index = only_index_in(sandbox.search_cache());
  backup::testing::write_all(index, "not a database");
  EXPECT_EQ(search(backup, "hello", {}, SearchMode::indexed).size(), 3u);
  // The stamp can be read only if the file is a database again, so the junk was replaced and not
  // merely passed over by a scan.
  EXPECT_EQ(stored_stamp(index), messages::source_stamp(sandbox.stored_sms_db()));
}

TEST(SearchIndex, ConcurrentSearchesBuildItOnce) {
  SearchSandbox sandbox;
  const fs::path generated = sandbox.sandbox().root() / "large-sms.db";
  fixtures::LargeSmsDbOptions options;
  options.message_count = 30'000;
  options.chat_count = 40;
  options.large_chat_messages = 5'000;
  auto summary = fixtures::write_large_sms_db(generated, options, 11);
  ASSERT_TRUE(summary) << summary.error();
  fixtures::BackupBuilder builder;
  builder.udid(std::string(SearchSandbox::udid)).ios_version("17.5.1");
  builder.add_file_from(std::string(fixtures::home_domain), std::string(fixtures::sms_db_path), generated);
  auto written = builder.write(sandbox.sandbox().live_dir(SearchSandbox::udid));
  ASSERT_TRUE(written) << written.error();
  auto backup = backup::open_backup_dir(written->dir, std::nullopt);
  ASSERT_TRUE(backup) << backup.error();

  // Watch the index folder: every build creates its own temporary file there. (Renames into place
  // cannot be counted: the kernel merges identical events that have not been read yet.)
  auto cache = messages::search_cache_dir();
  ASSERT_TRUE(cache) << cache.error();
  // A watch can be set only on a path that exists, so the folder is made here and not left to the
  // first build.
  fs::create_directories(*cache);
  // Without the non-blocking flag, the read loop below would wait forever once the queued events
  // are used up. With it, read returns -1 and the loop ends.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, cache->c_str(), IN_CREATE), 0);

  // The environment belongs to the whole process, so it is set before any thread starts and
  // restored only after all have been joined.
  const ScopedEnv env("VELMARINTH_FTS_MIN", "0");
  constexpr int searches = 6;
  std::vector<std::expected<std::vector<messages::SearchHit>, std::string>> results(searches);
  std::latch start(searches);
  std::vector<std::thread> threads;
  for (int i = 0; i < searches; ++i) {
    // The index i is captured by value because the loop goes on changing it. Each thread writes
    // only its own slot of a vector that is already at full size, so the results need no lock.
    threads.emplace_back([&, i] {
      // Holds every thread until all six have arrived, so that the searches start together and
      // compete for the build.
      start.arrive_and_wait();
      results[i] = messages::run_message_search(*backup, "meeting", {});
    });
  }
  for (auto& thread : threads) thread.join();

  int builds = 0;
  // Events are read in place through a cast pointer, so the buffer needs the alignment of the
  // event type.
  alignas(inotify_event) char buffer[16384];
  for (ssize_t length; (length = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
      // SQLite names its journal and log after the database file, so they contain ".tmp-" too.
      // Counting them would turn one build into two or three.
      if (name.contains(".tmp-") && !name.ends_with("-journal") && !name.ends_with("-wal")) ++builds;
      // Records vary in size: a fixed header, then len bytes of name including its padding.
      // Stepping by the header alone would land inside a name.
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);

  EXPECT_EQ(builds, 1);
  const auto names = file_names(*cache);
  ASSERT_EQ(names.size(), 1u) << "no temporary file may remain";
  EXPECT_TRUE(names.front().ends_with(".db"));
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, *results.front());
  }
  EXPECT_EQ(results.front()->size(), messages::search_hit_limit);
}

TEST(SearchIndex, EncryptedBackupKeepsItsIndexInTheWorkFolder) {
  SearchSandbox sandbox;
  const auto backup = sandbox.write_backup(greetings(3), /*encrypted=*/true);
  ASSERT_TRUE(backup.decryption.has_value());
  EXPECT_EQ(search(backup, "hello", {}, SearchMode::indexed), search(backup, "hello", {}, SearchMode::scan));
  // An index holds folded message texts. For an encrypted backup it therefore lies with the
  // decrypted files, and the shared cache folder stays empty.
  EXPECT_TRUE(fs::is_regular_file(backup.decryption->work_dir / "search-index.db"));
  EXPECT_TRUE(file_names(sandbox.search_cache()).empty());
}

TEST(SearchIndex, EveryBackupFolderHasAnIndexOfItsOwn) {
  SearchSandbox sandbox;
  // Both backups have the same device id and differ only in their folder. An index named after the
  // device would be shared, and the searches below would find each other's messages.
  const auto archive = sandbox.write_backup(greetings(2, "archived"), false,
                                            sandbox.sandbox().archive_dir(SearchSandbox::udid, "2024-05-01_120000"));
  const auto live = sandbox.write_backup(greetings(3));
  EXPECT_EQ(search(archive, "archived", {}, SearchMode::indexed).size(), 2u);
  EXPECT_EQ(search(live, "hello", {}, SearchMode::indexed).size(), 3u);
  EXPECT_TRUE(search(live, "archived", {}, SearchMode::indexed).empty());
  EXPECT_EQ(file_names(sandbox.search_cache()).size(), 2u);
}

TEST(SearchIndex, UnbuildableIndexFallsBackToTheFullScan) {
  SearchSandbox sandbox;
  const auto backup = sandbox.write_backup(greetings(3));
  auto cache = messages::search_cache_dir();
  ASSERT_TRUE(cache) << cache.error();
  // A file where the index folder should be.
  fs::create_directories(cache->parent_path());
  // A regular file at this path makes creating the folder fail, which is the first step of a
  // build.
  backup::testing::write_all(*cache, "in the way");

  ::testing::internal::CaptureStderr();
  const auto hits = search(backup, "hello", {}, SearchMode::indexed);
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(hits, search(backup, "hello", {}, SearchMode::scan));
  EXPECT_EQ(hits.size(), 3u);
  EXPECT_TRUE(diagnostics.starts_with("[search-index] falling back to full scan: create index dir: ")) << diagnostics;
  EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 1) << diagnostics;
}

TEST(SearchCache, KeptAtStartWithoutLeftovers) {
  SearchSandbox sandbox;
  const auto backup = sandbox.write_backup(greetings(3));
  ASSERT_EQ(search(backup, "hello", {}, SearchMode::indexed).size(), 3u);
  const auto kept = file_names(sandbox.search_cache());
  ASSERT_EQ(kept.size(), 1u);
  backup::testing::write_all(sandbox.search_cache() / "0123456789abcdef.tmp-1-0", "half a build");
  backup::testing::write_all(sandbox.search_cache() / "stray", "not an index");

  // Removes both the unfinished build and the file whose name is not that of an index, while the
  // finished index stays.
  messages::tidy_search_cache();
  EXPECT_EQ(file_names(sandbox.search_cache()), kept);
  const fs::path index = sandbox.search_cache() / kept[0];
  struct stat before {};
  ASSERT_EQ(::stat(index.c_str(), &before), 0);

  // The index of the earlier run answers: no build.
  int builds = 0;
  const messages::IndexBuildNotice notice = [&](bool building) { builds += building ? 1 : 0; };
  EXPECT_EQ(messages::run_message_search(backup, "hello", {}, notice).value().size(), 3u);
  EXPECT_EQ(builds, 0);
  struct stat after {};
  ASSERT_EQ(::stat(index.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_GE(after.st_atim.tv_sec, before.st_atim.tv_sec);  // its use counts for the eviction order
}

TEST(SearchCache, EvictsTheLeastRecentlyUsedBeyondTheCap) {
  const vlm::testing::TempTree tree("vlm-search-cache");
  const fs::path folder = tree.path() / "cache";
  fs::create_directories(folder);
  // Oldest use first; a build file of another process counts but stays.
  const std::vector<std::string> names = {"000000000000000a.db", "000000000000000b.stats.db", "000000000000000c.db",
                                          "000000000000000d.tmp-1-2", "000000000000000e.db"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    backup::testing::write_all(folder / names[i], std::string(100, 'x'));
    // The last use is the access time.
    const struct timespec times[2] = {{static_cast<time_t>(1'700'000'000 + i), 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / names[i]).c_str(), times, 0), 0);
  }
  struct Case {
    std::uint64_t cap;
    std::optional<std::string> keep;
    std::vector<std::string> left;
  };
  // Each file has 100 bytes. At a cap of 300 the two oldest go, and the remaining 300 bytes just
  // fit. At a cap of 0 only the last file goes: one is named as kept and one is a build file, so
  // 200 bytes stay above the cap.
  const std::vector<Case> cases = {
      {500, std::nullopt, names},  // everything fits
      {300, std::nullopt, {"000000000000000c.db", "000000000000000d.tmp-1-2", "000000000000000e.db"}},
      {0, "000000000000000c.db", {"000000000000000c.db", "000000000000000d.tmp-1-2"}},
  };
  for (const auto& c : cases) {
    // The cases share one folder and each starts from what the previous one left, so their order
    // matters.
    messages::evict_search_indexes(folder, c.cap, c.keep ? std::optional<fs::path>(folder / *c.keep) : std::nullopt);
    EXPECT_EQ(file_names(folder), c.left) << c.cap;
  }
}

}  // namespace
}  // namespace vlm::search_testing
