// One table of queries and filters, each run against the same backup with the index
// (VELMARINTH_FTS_MIN=0) and row by row: both must give the hits of the reference search (every row
// tested, then sorted and cut, reference_readers.cpp), and on the newest schema the hits that the
// rules call for.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "fixtures/attributed_body.hpp"
#include "reference_readers.hpp"
#include "search_test_support.hpp"

namespace vlm::search_testing {
namespace {

using fixtures::SmsGeneration;
using fixtures::SmsMessage;
using messages::SearchFilters;
using messages::SearchHit;

// The two correspondents' handles, used both as chat participants and as senders, so that a hit's
// sender can be compared with them.
constexpr std::string_view ann = "+15550001";
constexpr std::string_view bob = "bob@example.com";

// Chats 1 and 2 are one conversation with Ann (1 is the newer and is listed), 3 is a group of
// both, 4 is Bob alone.
fixtures::SmsDbDescription mixed_messages(SmsGeneration generation) {
  // Message n is dated n * 1000, except 16, which has no date. Newest first therefore means
  // descending ids, and the expected lists in cases() can be read off the ids. A new message
  // should keep to this, and one containing "hello" changes the hello list too.
  fixtures::SmsDbDescription db;
  db.generation = generation;
  db.chats = {
      {.id = 1, .guid = "iMessage;-;+15550001", .participants = {std::string(ann)}},
      {.id = 2, .guid = "SMS;-;+15550001", .service = "SMS", .participants = {std::string(ann)}},
      {.id = 3, .style = fixtures::group_chat_style, .participants = {std::string(ann), std::string(bob)}},
      {.id = 4, .participants = {std::string(bob)}},
  };
  auto add = [&](SmsMessage message) { db.messages.push_back(std::move(message)); };
  const std::string a(ann);
  const std::string b(bob);

  // Stored in the older chat 2, but its hit is reported under chat 1, the listed chat of the
  // conversation.
  add(text_message(1, 2, "Hello from the old chat", 1000, a));
  add(text_message(2, 1, "hello World", 2000));
  add(text_message(3, 1, "HELLO AGAIN", 3000, a));
  // These four texts test folding: "Grüße" and "GRÜSSE" both become "grusse", "İ" becomes a plain
  // "i", and the final sigma reads as any other sigma.
  add(text_message(4, 4, "Grüße aus München", 4000, b));
  add(text_message(5, 4, "GRÜSSE, ÜBER alles", 5000, b));
  add(text_message(6, 3, "İstanbul trip 🎉 party", 6000, b));
  add(text_message(7, 3, "ΣΟΦΙΑ said ΟΔΟΣ", 7000, a));
  // Quotes, percent, star, OR, plus and hyphen can mean something in a query language. Here they
  // are ordinary text and must be found as such.
  add(text_message(8, 1, "she said \"hi\" to me", 8000));
  add(text_message(9, 1, "50% off! a*b OR c", 9000, a));
  add(text_message(10, 4, "C++ rocks; foo-bar", 10000, b));
  {
    // The text column is null and the words are in the attributed body alone, so a search that
    // read only the column would miss this message.
    auto rich = text_message(11, 1, std::nullopt, 11000, a);
    rich.attributed_body = fixtures::attributed_body("Rich hello body");
    add(std::move(rich));
  }
  {
    // A photo known by its MIME type, with an empty text. Only a search without a query can find
    // it.
    auto photo = text_message(12, 1, "", 12000);
    photo.attachments = {{.filename = "~/Library/SMS/Attachments/ab/12/A/IMG_0012.JPG", .mime_type = "image/jpeg"}};
    add(std::move(photo));
  }
  {
    // No MIME type: the file name's ending alone makes this a video, here in upper case.
    auto video = text_message(13, 4, std::nullopt, 13000, b);
    video.attachments = {{.filename = "~/Library/SMS/Attachments/ab/13/B/CLIP.MOV", .mime_type = std::nullopt}};
    add(std::move(video));
  }
  {
    // A reaction quotes the message it belongs to, so its text contains "hello", but neither
    // "hello" nor "loved" may find it.
    auto reaction = text_message(14, 1, "Loved \u201chello World\u201d", 14000, a);
    reaction.associated_type = 2000;
    reaction.associated_guid = "p:0/x";
    add(std::move(reaction));
  }
  {
    // In no chat any more, only among the recoverable messages of chat 2. It is still a hit, under
    // the listed chat 1, unless include_deleted is false.
    auto deleted = text_message(15, 2, "deleted hello secret", 15000, a);
    deleted.chats = {};
    deleted.recoverable_chats = {2};
    add(std::move(deleted));
  }
  {
    // A stored date of 0 means no date. The message comes last in the order, and a search with a
    // date bound leaves it out.
    auto undated = text_message(16, 4, "zero date hello", 0, b);
    undated.stored_date = 0;
    add(std::move(undated));
  }
  // Two kinds of link: one with a scheme and a mixed-case host, and one that only begins with www,
  // in upper case.
  add(text_message(17, 4, "see https://Example.com/x", 17000, b));
  add(text_message(18, 3, "WWW.UPPER.COM hello", 18000, a));
  {
    // One message in two chats gives two hits, 19 in chat 3 and 19 in chat 4.
    auto shared = text_message(19, 3, "shared hello", 19000, b);
    shared.chats = {3, 4};
    add(std::move(shared));
  }
  {
    // In no chat and not among the deleted: there is no chat to report it under, so it is in none
    // of the expected lists.
    auto orphan = text_message(20, 1, "orphan hello", 20000, a);
    orphan.chats = {};
    add(std::move(orphan));
  }
  {
    // A photo by its ending alone, since there is no MIME type.
    auto heic = text_message(21, 4, "heic pic", 21000, b);
    heic.attachments = {{.filename = "~/Library/SMS/Attachments/ab/21/C/IMG_0021.HEIC", .mime_type = std::nullopt}};
    add(std::move(heic));
  }
  {
    // The name contains ".heic" but ends in ".zip": this counts as an attachment and not as a
    // photo.
    auto zipped = text_message(22, 4, "not a pic", 22000, b);
    zipped.attachments = {{.filename = "~/Library/SMS/Attachments/ab/22/D/photos.heic.zip", .mime_type = std::nullopt}};
    add(std::move(zipped));
  }
  // The whole text is as short as the query " hi " once its spaces are trimmed.
  add(text_message(23, 1, "hi", 23000, a));
  {
    // Type 3001 is left out of the hits just as 2000 is, while 1000 below stays in.
    auto removal = text_message(24, 1, "hello removed", 24000, a);
    removal.associated_type = 3001;
    removal.associated_guid = "p:0/y";
    add(std::move(removal));
  }
  {
    // Associated, but not a reaction (a sticker-like type): it stays a hit.
    auto sticker = text_message(25, 4, "hello sticker", 25000, b);
    sticker.associated_type = 1000;
    sticker.associated_guid = "p:0/z";
    add(std::move(sticker));
  }
  return db;
}

// The reference search under the same switch as `search`.
std::vector<SearchHit> reference_search(const backup::OpenBackup& backup, std::string_view query,
                                        const SearchFilters& filters, SearchMode mode) {
  const ScopedEnv threshold("VELMARINTH_FTS_MIN", mode == SearchMode::indexed ? "0" : "1000000000");
  auto hits = messages::reference::reference_message_search(backup, query, filters);
  // A failure is recorded without stopping the test; the empty result lets the remaining cases
  // run.
  if (!hits) {
    ADD_FAILURE() << "reference search for \"" << query << "\" failed: " << hits.error();
    return {};
  }
  return std::move(*hits);
}

// A message alone does not identify a hit, as one message can be a hit in several chats.
struct Expected {
  std::int64_t message_id;
  std::int64_t chat_id;
  friend bool operator==(const Expected&, const Expected&) = default;
};

// GoogleTest finds this by name and uses it in failure messages, so a hit prints as 25@4 and not
// as raw bytes.
void PrintTo(const Expected& e, std::ostream* out) { *out << e.message_id << "@" << e.chat_id; }

// An empty expected list demands that there be no hits; an absent one demands nothing beyond
// agreement between the searches.
struct Case {
  std::string name;
  std::string query;
  SearchFilters filters;
  // On the newest schema; none: only the two modes are compared.
  std::optional<std::vector<Expected>> expected;
};

// Keeps the order of the hits, so comparing the result also checks the sorting.
std::vector<Expected> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<Expected> ids;
  for (const auto& hit : hits) ids.push_back({hit.message_id, hit.chat_id});
  return ids;
}

std::vector<Case> cases() {
  // Every hit for "hello", newest first. Of the messages that contain the word, 14 and 24 are
  // missing as reactions and 20 because it has no chat. Message 15 appears under chat 1 though it
  // was deleted from chat 2, and the undated 16 is last.
  const std::vector<Expected> hello = {{25, 4}, {19, 3}, {19, 4}, {18, 3}, {15, 1},
                                       {11, 1}, {3, 1},  {2, 1},  {1, 1},  {16, 4}};
  std::vector<Expected> hello_live = hello;
  // The same list without the one deleted message.
  std::erase(hello_live, Expected{15, 1});
  // Queries are literal text: "hel*", "hello OR world" and "body:hello" find nothing because no
  // message contains those characters in a row. Blank queries search only if a real filter is set,
  // and include_deleted or an empty content is not one. Content names are case-sensitive, so
  // "Photos" does not filter. Chat 2 finds nothing, since its hits are reported under chat 1.
  // "date" with only an upper bound finds nothing, because message 16, which has the word, has no
  // date.
  return {
      {"no query, no filter", "", {}, std::vector<Expected>{}},
      {"white space only", " \t\u3000\n", {}, std::vector<Expected>{}},
      {"include_deleted alone is no search", "", {.include_deleted = false}, std::vector<Expected>{}},
      {"word", "hello", {}, hello},
      {"mixed case", "HeLLo", {}, hello},
      {"surrounding white space", "  hello\t\u00a0", {}, hello},
      {"middle of a word", "wor", {}, std::vector<Expected>{{2, 1}}},
      {"one character", "w", {}, std::nullopt},
      {"two characters", "he", {}, std::nullopt},
      {"two letters with spaces", " hi ", {}, std::vector<Expected>{{23, 1}, {8, 1}}},
      {"emoji alone", "🎉", {}, std::vector<Expected>{{6, 3}}},
      {"emoji and word", "🎉 party", {}, std::vector<Expected>{{6, 3}}},
      {"umlaut", "GRÜßE", {}, std::vector<Expected>{{5, 4}, {4, 4}}},
      {"upper-case umlaut text", "über", {}, std::vector<Expected>{{5, 4}}},
      {"sharp s is ss, accents are left out", "grusse", {}, std::vector<Expected>{{5, 4}, {4, 4}}},
      {"dotted capital I", "İSTANBUL", {}, std::vector<Expected>{{6, 3}}},
      {"dotted I is plain i", "istanbul", {}, std::vector<Expected>{{6, 3}}},
      {"greek", "σοφια", {}, std::vector<Expected>{{7, 3}}},
      {"greek final sigma", "ΟΔΟΣ", {}, std::vector<Expected>{{7, 3}}},
      {"greek final sigma is sigma", "οδοσ", {}, std::vector<Expected>{{7, 3}}},
      {"double quotes", "\"hi\"", {}, std::vector<Expected>{{8, 1}}},
      {"lone double quote", "\"", {}, std::vector<Expected>{{8, 1}}},
      {"percent and bang", "50% off!", {}, std::vector<Expected>{{9, 1}}},
      {"operators as text", "a*b or c", {}, std::vector<Expected>{{9, 1}}},
      {"prefix syntax", "hel*", {}, std::vector<Expected>{}},
      {"OR expression", "hello OR world", {}, std::vector<Expected>{}},
      {"column filter syntax", "body:hello", {}, std::vector<Expected>{}},
      {"plus signs", "C++", {}, std::vector<Expected>{{10, 4}}},
      {"hyphen", "foo-bar", {}, std::vector<Expected>{{10, 4}}},
      {"rich body", "rich hello", {}, std::vector<Expected>{{11, 1}}},
      {"reactions are never hits", "loved", {}, std::vector<Expected>{}},
      {"no match", "nothing like this", {}, std::vector<Expected>{}},
      {"photos", "", {.content = "photos"}, std::vector<Expected>{{21, 4}, {12, 1}}},
      {"videos", "", {.content = "videos"}, std::vector<Expected>{{13, 4}}},
      {"attachments", "", {.content = "attachments"}, std::vector<Expected>{{22, 4}, {21, 4}, {13, 4}, {12, 1}}},
      {"links", "", {.content = "links"}, std::vector<Expected>{{18, 3}, {17, 4}}},
      {"links with a query", "upper", {.content = "links"}, std::vector<Expected>{{18, 3}}},
      {"photos with a query", "pic", {.content = "photos"}, std::vector<Expected>{{21, 4}}},
      {"content in other case filters nothing", "hello", {.content = "Photos"}, hello},
      {"content in other case lists everything", "", {.content = "Photos"}, std::nullopt},
      {"empty content alone is no search", "", {.content = ""}, std::vector<Expected>{}},
      {"date range",
       "hello",
       {.from_ms = unix_ms(3000), .to_ms = unix_ms(18000)},
       std::vector<Expected>{{18, 3}, {15, 1}, {11, 1}, {3, 1}}},
      {"bounds are inclusive",
       "hello",
       {.from_ms = unix_ms(2000), .to_ms = unix_ms(2000)},
       std::vector<Expected>{{2, 1}}},
      {"from after to", "hello", {.from_ms = unix_ms(5000), .to_ms = unix_ms(4000)}, std::vector<Expected>{}},
      {"from alone, no query",
       "",
       {.from_ms = unix_ms(21000)},
       std::vector<Expected>{{25, 4}, {23, 1}, {22, 4}, {21, 4}}},
      {"to alone excludes the undated", "date", {.to_ms = unix_ms(100000)}, std::vector<Expected>{}},
      {"deleted excluded", "hello", {.include_deleted = false}, hello_live},
      {"deleted found", "secret", {}, std::vector<Expected>{{15, 1}}},
      {"listed chat", "hello", {.chat_id = 1}, std::vector<Expected>{{15, 1}, {11, 1}, {3, 1}, {2, 1}, {1, 1}}},
      {"older chat of a conversation", "hello", {.chat_id = 2}, std::vector<Expected>{}},
      {"chat list",
       "hello",
       {.chat_ids = std::vector<std::int64_t>{3, 4}},
       std::vector<Expected>{{25, 4}, {19, 3}, {19, 4}, {18, 3}, {16, 4}}},
      {"empty chat list", "hello", {.chat_ids = std::vector<std::int64_t>{}}, std::vector<Expected>{}},
      {"chat and chat list",
       "hello",
       {.chat_id = 4, .chat_ids = std::vector<std::int64_t>{3, 4}},
       std::vector<Expected>{{25, 4}, {19, 4}, {16, 4}}},
      {"chat filter without query", "", {.chat_id = 3}, std::nullopt},
  };
}

class SearchEquivalence : public ::testing::TestWithParam<SmsGeneration> {};

// Runs once per schema generation, each time with a fresh sandbox and one backup shared by all the
// cases.
TEST_P(SearchEquivalence, IndexedAndRowByRowGiveTheSameHits) {
  SearchSandbox sandbox;
  const auto backup = sandbox.write_backup(mixed_messages(GetParam()));
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // Whole hits are compared, with text, date and sender. Each mode is also held against the
    // reference search, because the two modes could agree on the same wrong answer.
    const auto scanned = search(backup, c.query, c.filters, SearchMode::scan);
    const auto indexed = search(backup, c.query, c.filters, SearchMode::indexed);
    EXPECT_EQ(indexed, scanned);
    EXPECT_EQ(scanned, reference_search(backup, c.query, c.filters, SearchMode::scan));
    EXPECT_EQ(indexed, reference_search(backup, c.query, c.filters, SearchMode::indexed));
    // The expected lists are written for the newest schema. On the older ones the searches only
    // have to agree with each other and with the reference.
    if (c.expected && GetParam() == SmsGeneration::ios18) {
      EXPECT_EQ(ids_of(scanned), *c.expected);
    }
  }
  // A diagnostic tagged [search-index] fails the test even when all hits agree. The capture spans
  // the whole loop, so the text does not tell which case wrote it.
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(diagnostics.find("[search-index]"), std::string::npos) << diagnostics;
  // The indexed runs did use an index of their own.
  EXPECT_EQ(file_names(sandbox.search_cache()).size(), 1u);
}

// The last argument names each instance, so that a failure shows the generation instead of a
// number.
INSTANTIATE_TEST_SUITE_P(Generations, SearchEquivalence,
                         ::testing::Values(SmsGeneration::ios18, SmsGeneration::ios16, SmsGeneration::ios14,
                                           SmsGeneration::ios10, SmsGeneration::ios9),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and each must be unique. A generation without a case here
                           // would be called "other", and two of those would clash.
                           switch (info.param) {
                             case SmsGeneration::ios9:
                               return "ios9";
                             case SmsGeneration::ios10:
                               return "ios10";
                             case SmsGeneration::ios14:
                               return "ios14";
                             case SmsGeneration::ios16:
                               return "ios16";
                             case SmsGeneration::ios18:
                               return "ios18";
                           }
                           return "other";
                         });

TEST(SearchHits, CarryTextDateSenderAndDirection) {
  SearchSandbox sandbox;
  const auto backup = sandbox.write_backup(mixed_messages(SmsGeneration::ios18));
  for (const auto mode : {SearchMode::scan, SearchMode::indexed}) {
    // Chat 1 gives messages 15, 11, 3, 2 and 1 in this order, so hits[3] is message 2.
    const auto hits = search(backup, "hello", {.chat_id = 1}, mode);
    ASSERT_EQ(hits.size(), 5u);
    // The fields are chat, message, text, date, whether the user sent it, and sender. A deleted
    // message carries the same details as any other.
    EXPECT_EQ(hits[0], (SearchHit{1, 15, "deleted hello secret", unix_ms(15000), false, std::string(ann)}));
    EXPECT_EQ(hits[1], (SearchHit{1, 11, "Rich hello body", unix_ms(11000), false, std::string(ann)}));
    // The user's own message has no sender, though its chat has a participant.
    EXPECT_EQ(hits[3], (SearchHit{1, 2, "hello World", unix_ms(2000), true, std::nullopt}));

    const auto undated = search(backup, "zero date", {}, mode);
    ASSERT_EQ(undated.size(), 1u);
    // The missing date is reported as absent, not as the moment that a stored 0 would stand for.
    EXPECT_EQ(undated[0].date_ms, std::nullopt);

    // An attachment without text is a hit with the empty text when there is no query.
    const auto photos = search(backup, "", {.content = "videos"}, mode);
    ASSERT_EQ(photos.size(), 1u);
    EXPECT_EQ(photos[0].text, "");
  }
}

TEST(SearchHits, AtMostTwoHundredNewestFirst) {
  fixtures::SmsDbDescription db;
  db.chats = {{.id = 1, .participants = {std::string(ann)}}};
  // Integer division gives ids 2k and 2k + 1 the same date: 2 and 3 both get 1010. Id 1 has a date
  // of its own, and so has 260, the newest.
  for (std::int64_t id = 1; id <= 260; ++id) {
    // Every tenth pair shares a date, so the stable order among equal dates shows.
    const std::int64_t date = 1000 + (id / 2) * 10;
    db.messages.push_back(text_message(id, 1, fmt::format("bulk message {}", id), date, std::string(ann)));
  }
  SearchSandbox sandbox;
  const auto backup = sandbox.write_backup(db);
  const auto scanned = search(backup, "bulk", {}, SearchMode::scan);
  const auto indexed = search(backup, "bulk", {}, SearchMode::indexed);
  // 260 messages match, so the result must be cut to exactly the limit.
  ASSERT_EQ(scanned.size(), messages::search_hit_limit);
  EXPECT_EQ(indexed, scanned);
  // No other message shares the date of 260, so the first place is not decided by the order among
  // equal dates.
  EXPECT_EQ(scanned.front().message_id, 260);
  // Newest first; equal dates keep the database's row order (ascending ROWID here).
  for (std::size_t i = 1; i < scanned.size(); ++i) {
    // Every message here has a date, so the optionals can be read without a check.
    ASSERT_GE(*scanned[i - 1].date_ms, *scanned[i].date_ms);
    if (*scanned[i - 1].date_ms == *scanned[i].date_ms) {
      EXPECT_LT(scanned[i - 1].message_id, scanned[i].message_id);
    }
  }
  // The cut splits a pair. 260 alone, the 99 pairs from 259 down to 62, and one more message make
  // 200. That last one comes from the pair 60 and 61, dated 1000 + 30 * 10 = 1300.
  EXPECT_EQ(scanned.back().date_ms, unix_ms(1000 + (61 / 2) * 10));
}

// More than 200 matches whose cut falls inside a run of equal dates, with ROWIDs that do not follow
// the dates, messages in two chats and a deleted copy: the search that stops at its 200th hit keeps
// exactly the hits that testing and sorting every match keeps, with and without the index, also
// under the filters that the index narrows by date and that drop hits after the fact.
TEST(SearchHits, StoppingAtTheCapKeepsWhatTheFullSortKeeps) {
  fixtures::SmsDbDescription db;
  db.generation = SmsGeneration::ios16;
  // Chats 1 and 2 have the same single participant and differ in service, so they form one
  // conversation. Chat 3 is a group.
  db.chats = {{.id = 1, .participants = {std::string(ann)}},
              {.id = 2, .service = "SMS", .participants = {std::string(ann)}},
              {.id = 3, .style = fixtures::group_chat_style, .participants = {std::string(ann), std::string(bob)}}};
  // ROWIDs run against the dates in blocks: 1..150 hold the newest dates, 151..300 the tied run.
  for (std::int64_t id = 1; id <= 300; ++id) {
    // Id 1 is the newest at 99,990 and id 150 is at 98,500, so within this block the dates fall as
    // the ids rise. Ids 151 to 300 all share the date 5,000, and the cut has to fall among them.
    const std::int64_t date = id <= 150 ? 100'000 - id * 10 : 5'000;
    auto message = text_message(id, 1 + id % 3, fmt::format("tally item {}", id), date, std::string(ann));
    // The order of these conditions matters, as a later one overrides an earlier one. Id 77 is in
    // chats 1 and 3 and also among the deleted, while id 91, a multiple of 7 and 13, loses its
    // chats and is found only among the deleted.
    if (id % 7 == 0) message.chats = {1, 3};            // one hit per chat
    if (id % 11 == 0) message.recoverable_chats = {2};  // also among the deleted
    if (id % 13 == 0) {                                 // only among the deleted
      message.chats = {};
      message.recoverable_chats = {2};
    }
    if (id % 17 == 0) message.associated_type = 2000;  // a reaction: never a hit
    db.messages.push_back(std::move(message));
  }
  {
    // Has the search word but no date, so it sorts after the tied run, and the searches with a
    // date bound must leave it out.
    auto undated = text_message(301, 1, "tally undated", 0, std::string(ann));
    undated.stored_date = 0;
    db.messages.push_back(std::move(undated));
  }
  SearchSandbox sandbox;
  const auto backup = sandbox.write_backup(db);

  // The date bounds meet the data exactly. 5,000 is the date of the whole tied run and 99,000 that
  // of id 100, so an exclusive comparison would lose hits. The last two searches have no query at
  // all and a query of just two letters.
  const std::pair<std::string_view, SearchFilters> searches[] = {
      {"tally", {}},
      {"tally", {.include_deleted = false}},
      {"tally", {.chat_id = 3}},
      {"tally", {.chat_ids = std::vector<std::int64_t>{1, 3}}},
      {"tally", {.from_ms = unix_ms(5'000), .to_ms = unix_ms(99'000)}},
      {"tally", {.to_ms = unix_ms(5'000)}},
      {"tally", {.from_ms = unix_ms(99'000)}},
      {"", {.chat_id = 1}},
      {"ta", {}},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& [query, filters] : searches) {
    // Names the failing search. A filter that is not set prints as 0, and the chat list is not
    // printed, so that search reads as chat 0.
    SCOPED_TRACE(fmt::format("\"{}\" chat {} from {} to {} deleted {}", query, filters.chat_id.value_or(0),
                             filters.from_ms.value_or(0), filters.to_ms.value_or(0), filters.include_deleted));
    for (const auto mode : {SearchMode::scan, SearchMode::indexed}) {
      const auto hits = search(backup, query, filters, mode);
      // The reference runs under the same threshold as the search it is compared with, so each
      // mode is checked on its own.
      EXPECT_EQ(hits, reference_search(backup, query, filters, mode));
    }
  }
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  // As above, a search that gives the right hits but writes a diagnostic about the index still
  // fails.
  EXPECT_EQ(diagnostics.find("[search-index]"), std::string::npos) << diagnostics;

  // The cut does fall among the tied messages, which are kept in ROWID order.
  const auto all = search(backup, "tally", {}, SearchMode::indexed);
  ASSERT_EQ(all.size(), messages::search_hit_limit);
  // Message 1 has the newest date, although it has the lowest ROWID.
  EXPECT_EQ(all.front().message_id, 1);
  EXPECT_EQ(all.back().date_ms, unix_ms(5'000));
  // The last hit has the tied date but an id below 300, so part of the tied run was left out and
  // the cut is inside it.
  EXPECT_LT(all.back().message_id, 300);
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i - 1].date_ms == all[i].date_ms) {
      // Equal ids are allowed here, unlike in the test before: a message in two chats gives two
      // neighbouring hits with the same id and date, as 161 does in chats 1 and 3.
      EXPECT_LE(all[i - 1].message_id, all[i].message_id);
    }
  }
}

}  // namespace
}  // namespace vlm::search_testing
