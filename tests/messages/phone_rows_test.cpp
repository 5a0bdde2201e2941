// Rows as iOS 16–18 write them, with column values that real phones wrote (data/phone-rows), through
// the real dispatcher in vlm-invoke: the conversation, its entry in the list, and search by scan and
// through the index read each row as the phone shows it.

#include <gtest/gtest.h>

#include <map>

#include "fixtures/message_summary.hpp"
#include "messages/search_index.hpp"
#include "messages_test_support.hpp"
#include "support/invoke_session.hpp"
#include "util/json.hpp"

namespace vlm::messages {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The phone's own chats take ids 1 to 5, so these two start above them.
constexpr std::int64_t trip_chat = 6;
constexpr std::int64_t find_my_chat = 7;  // a friend's only row is an app message
constexpr std::string_view friend_handle = "+15550009999";
constexpr std::string_view extension = "com.apple.messages.MSMessageExtensionBalloonPlugin:0000000000:";
constexpr std::string_view nbsp = "\u00a0";

// Reads a captured column value unchanged, byte for byte.
Bytes real(std::string_view name) { return read_bytes(fs::path(VLM_PHONE_ROWS_DIR) / std::string(name)); }

// Only the join is a no-break space. Spaces inside either argument stay ordinary, so "Check" and
// "In: Timer Started" give one of each kind around "In:" and "Timer".
std::string with_nbsp(std::string_view first, std::string_view rest) {
  return std::string(first) + std::string(nbsp) + std::string(rest);
}

// What one row must read as: the members of its list_messages object that the case names.
struct RowCase {
  const char* what;
  std::int64_t id;
  Json expected;
};

// Adds rows to the generated phone, writes them as a backup and questions vlm-invoke about it.
// gtest makes a new fixture, and so a new sandbox, for each test.
class PhoneRows : public ::testing::Test {
 protected:
  // No sender means the message is from the phone's owner; the handle then falls back to Ann's,
  // and is_from_me tells the two apart.
  fixtures::SmsMessage row(std::int64_t id, std::optional<std::string> text, std::optional<std::string> from) {
    fixtures::SmsMessage m;
    m.id = id;
    m.text = std::move(text);
    m.handle = from.value_or(std::string(ann));
    m.is_from_me = !from;
    // Row 201 lands 112,060 seconds after message 1, well past the phone's own messages, and a
    // higher id is a later row. The preview check relies on that order.
    m.date = base_date + 100'000 + id * 60;
    m.chats = {trip_chat};
    m.summary_info = fixtures::plain_summary();  // phones put one on almost every row
    return m;
  }

  fixtures::SmsMessage app(std::int64_t id, std::string_view bundle, std::string_view payload) {
    // The text column holds only the object replacement character, the placeholder for a balloon;
    // readers are expected to report no text for it.
    auto m = row(id, "\ufffc", std::string(bob));
    m.balloon_bundle_id = std::string(extension) + std::string(bundle);
    m.payload_data = real(payload);
    return m;
  }

  // An event has no text at all, just as a fully unsent message has none, so item_type is what
  // must keep it from reading as removed.
  fixtures::SmsMessage event(std::int64_t id, std::int64_t item_type, std::optional<std::string> from) {
    auto m = row(id, std::nullopt, std::move(from));
    m.item_type = item_type;
    return m;
  }

  fixtures::SmsDbDescription description() {
    auto d = phone_messages(SmsGeneration::ios18);
    d.chats.push_back({.id = trip_chat,
                       .style = fixtures::group_chat_style,
                       .display_name = "Trip",
                       .participants = {std::string(ann), std::string(bob)}});
    d.chats.push_back({.id = find_my_chat, .participants = {std::string(friend_handle)}});
    // The same payload as row 203, moved to another chat and sender: it gives that chat an app
    // message as its only row, and shows whether a search keeps to its chat.
    auto shared = app(215, "com.apple.findmy.FindMyMessagesApp", "FindMy.plist");
    shared.handle = std::string(friend_handle);
    shared.chats = {find_my_chat};
    d.messages.push_back(shared);
    d.messages.push_back(app(201, "com.apple.SafetyMonitorApp.SafetyMonitorMessages", "CheckinTimer.plist"));
    d.messages.push_back(
        app(202, "com.apple.PassbookUIService.PeerPaymentMessagesExtension", "ApplePayRecurring.plist"));
    d.messages.push_back(app(203, "com.apple.findmy.FindMyMessagesApp", "FindMy.plist"));
    d.messages.push_back(app(204, "com.apple.mobileslideshow.PhotosMessagesApp", "Slideshow.plist"));
    // Two parts, the first unsent: the phone stamps date_edited on an unsend as on an edit.
    auto partial = row(205, "the part that stays", std::nullopt);
    partial.summary_info = fixtures::unsent_summary(2, {0});
    partial.date_edited = partial.date + 20;
    auto unsent = row(206, std::nullopt, std::nullopt);
    unsent.summary_info = real("Deleted.plist");
    unsent.date_edited = unsent.date + 20;
    auto edited = row(207, "Edit 3", std::nullopt);
    edited.summary_info = real("Edited.plist");
    edited.date_edited = edited.date + 20;
    // Here the text is empty and not null, so a reader that falls back to the body only on null
    // would show nothing.
    auto body_only = row(208, "", std::string(bob));
    body_only.attributed_body = real("AttributedBodyTextOnly");
    auto started = event(209, 4, std::string(bob));
    auto stopped = event(210, 4, std::string(bob));
    // Starting and stopping share item type 4; these two columns are all that sets them apart.
    stopped.share_status = 1;
    stopped.share_direction = 1;
    auto kept = event(211, 5, std::nullopt);
    auto shareplay = event(212, 6, std::string(ann));
    auto renamed = event(213, 2, std::string(ann));
    renamed.group_title = "Lisbon";
    auto scheduled = row(214, "see you at the airport", std::nullopt);
    scheduled.schedule_type = 2;
    scheduled.is_sent = false;
    // Later than every other row by far, so a preview that simply took the newest row would show
    // this unsent message.
    scheduled.date = base_date + 10'000'000;
    // The rows are copied into the description here, so changes to them must come before this
    // loop.
    for (auto* m :
         {&partial, &unsent, &edited, &body_only, &started, &stopped, &kept, &shareplay, &renamed, &scheduled}) {
      d.messages.push_back(*m);
    }
    return d;
  }

  // Sends all requests in one session, one JSON object a line, each with its index as id. The
  // answers are keyed by that id, so callers don't depend on the order they arrive in.
  std::map<int, Json> run(const std::vector<std::pair<std::string, Json>>& requests, std::string_view fts_min) {
    std::string input;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      Json line = {{"id", static_cast<int>(i)}, {"cmd", requests[i].first}, {"args", requests[i].second}};
      // The compact form matters, as a line break inside the object would split the request.
      input += util::to_compact_json(line) + "\n";
    }
    const auto done = vlm::testing::invoke_lines(
        VLM_INVOKE, sandbox.root(), input,
        {.timeout = 120s, .environment = {{std::string(fts_threshold_variable), std::string(fts_min)}}});
    std::map<int, Json> answers;
    if (!done) {
      // ASSERT can't be used in a function that returns a value. The failure is recorded and the
      // empty map then stops the caller at its own check for an answer.
      ADD_FAILURE() << "vlm-invoke did not finish: " << done.error().message;
      return answers;
    }
    for (const auto& answer : done->answers) {
      // Lines without an id answer no request and are skipped.
      if (answer.contains("id")) answers[answer["id"].get<int>()] = answer;
    }
    return answers;
  }

  Sandbox sandbox;
};

const Json no_event = nullptr;

// Both requests go in one run: answer 0 is the conversation, answer 1 the chat list.
TEST_F(PhoneRows, ReadAsThePhoneShowsThem) {
  write_backup_of(sandbox, description());
  const Json args = {{"udid", std::string(udid)}, {"chatId", trip_chat}};
  const auto answers = run({{"list_messages", args}, {"list_chats", {{"udid", std::string(udid)}}}}, "1000000000");
  ASSERT_TRUE(answers.contains(0) && answers.at(0)["ok"] == true) << (answers.contains(0) ? answers.at(0).dump() : "");
  std::map<std::int64_t, Json> by_id;
  for (const auto& message : answers.at(0)["value"]) by_id[message["id"].get<std::int64_t>()] = message;

  // Expects the app's line in place of text, and was_removed false: having no text must not make
  // an app message look unsent.
  const auto app_of = [](std::string_view bundle, std::string name, std::string caption) {
    return Json{{"app",
                 {{"bundle_id", std::string(extension) + std::string(bundle)},
                  {"name", std::move(name)},
                  {"caption", std::move(caption)},
                  {"subcaption", nullptr}}},
                {"text", nullptr},
                {"was_removed", false}};
  };
  // A title is expected only where one is passed; every event must read as neither removed nor
  // edited, although its row carries a summary.
  const auto event_of = [](std::string kind, Json title = nullptr) {
    return Json{{"event", {{"kind", std::move(kind)}, {"member", nullptr}, {"title", std::move(title)}}},
                {"text", nullptr},
                {"was_removed", false},
                {"was_edited", false}};
  };
  // A case lists only the members it is about, so an id may come up twice, as 205 does. The
  // scheduled row's date checks the unit: 10,000,000 seconds later is 10,000,000,000 in
  // milliseconds.
  const std::vector<RowCase> cases = {
      {"Check In names itself and says what it did", 201,
       app_of("com.apple.SafetyMonitorApp.SafetyMonitorMessages", with_nbsp("Check", "In"),
              with_nbsp("Check", "In: Timer Started"))},
      {"Apple Cash: the payload's text, not the layout's empty captions", 202,
       app_of("com.apple.PassbookUIService.PeerPaymentMessagesExtension", with_nbsp("Apple", "Cash"),
              "Sending you $1 weekly starting Nov 18, 2023")},
      {"Find My", 203, app_of("com.apple.findmy.FindMyMessagesApp", "Find My", "Started Sharing Location")},
      {"Photos: an album's name and count", 204,
       app_of("com.apple.mobileslideshow.PhotosMessagesApp", "Photos", "Home - 37 Photos")},
      {"one part unsent, the other kept: no edit",
       205,
       {{"text", "the part that stays"}, {"partly_unsent", true}, {"was_edited", false}, {"was_removed", false}}},
      {"the only part unsent: removed",
       206,
       {{"text", nullptr}, {"was_removed", true}, {"was_edited", false}, {"partly_unsent", false}}},
      {"edited three times", 207, {{"text", "Edit 3"}, {"was_edited", true}, {"partly_unsent", false}}},
      {"an empty text column, the text in the body", 208, {{"text", "Noter test"}, {"event", no_event}}},
      {"location sharing started", 209, event_of("location_started")},
      {"location sharing stopped", 210, event_of("location_stopped")},
      {"an audio message kept", 211, event_of("audio_kept")},
      {"SharePlay", 212, event_of("shareplay")},
      {"a rename carrying a summary", 213, event_of("renamed", "Lisbon")},
      {"Send Later, not sent yet",
       214,
       {{"text", "see you at the airport"},
        {"is_scheduled", true},
        {"date_ms", unix_ms_of_message(1) + 10'000'000'000}}},
      {"an ordinary message is not scheduled", 205, {{"is_scheduled", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A missing row ends the test here, before by_id[c.id] could insert an empty one; a wrong
    // member is only recorded, so the other members and cases are still compared.
    ASSERT_TRUE(by_id.contains(c.id)) << c.id;
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(by_id[c.id][key], value) << key;
  }

  // The list's entries: neither the message waiting to be sent nor an event is the preview; an app
  // message is its line.
  ASSERT_TRUE(answers.contains(1) && answers.at(1)["ok"] == true);
  std::map<std::int64_t, Json> previews;
  for (const auto& chat : answers.at(1)["value"])
    previews[chat["id"].get<std::int64_t>()] = chat["last_message_preview"];
  // From the newest back, 214 is still waiting to be sent and 213 to 209 are events, which leaves
  // 208.
  EXPECT_EQ(previews[trip_chat], "Noter test");
  EXPECT_EQ(previews[find_my_chat], "Find My: Started Sharing Location");
}

// Runs the same queries with and without the index and expects the same hits. The chat filter
// keeps the phone's own messages and row 215 out.
TEST_F(PhoneRows, SearchFindsAppLinesAndBodiesAndNoEvent) {
  write_backup_of(sandbox, description());
  const auto search = [](std::string query) {
    return std::pair<std::string, Json>{
        "search_messages",
        {{"udid", std::string(udid)}, {"query", std::move(query)}, {"filters", {{"chat_id", trip_chat}}}}};
  };
  // Queries are in lower case while the rows are not, so matching must ignore case. "find my" must
  // give 203 alone, although 215 has the same line in the other chat.
  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> queries = {
      {"timer started", {201}},   {"check in: timer", {201}},  // the phone writes "Check In" with a no-break space
      {"weekly starting", {202}}, {"37 photos", {204}},       {"find my", {203}},
      {"noter", {208}},           {"stays", {205}},           {"lisbon", {}},  // a rename's title is no message text
  };
  // The first threshold is far above the number of messages, so the search scans; with 0 the index
  // is used.
  for (const char* threshold : {"1000000000", "0"}) {
    SCOPED_TRACE(std::string("index from ") + threshold + " messages");
    std::vector<std::pair<std::string, Json>> requests;
    for (const auto& [query, _] : queries) requests.push_back(search(query));
    // The empty query comes last, so its id is queries.size() and the others keep their own index
    // as id.
    requests.push_back(search(""));
    const auto answers = run(requests, threshold);
    for (std::size_t i = 0; i < queries.size(); ++i) {
      SCOPED_TRACE(queries[i].first);
      ASSERT_TRUE(answers.contains(static_cast<int>(i)));
      const Json& answer = answers.at(static_cast<int>(i));
      ASSERT_EQ(answer["ok"], true) << answer.dump();
      std::vector<std::int64_t> ids;
      for (const auto& hit : answer["value"]) ids.push_back(hit["message_id"].get<std::int64_t>());
      EXPECT_EQ(ids, queries[i].second);
    }
    // Every row of the conversation but its events.
    const Json& all = answers.at(static_cast<int>(queries.size()));
    ASSERT_EQ(all["ok"], true) << all.dump();
    std::vector<std::int64_t> ids;
    for (const auto& hit : all["value"]) ids.push_back(hit["message_id"].get<std::int64_t>());
    // Only which rows are found matters here, not their order.
    std::sort(ids.begin(), ids.end());
    // The unsent 206 and the scheduled 214 count as rows although one has no text and the other
    // isn't sent; the gap from 209 to 213 is the events.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{201, 202, 203, 204, 205, 206, 207, 208, 214}));
  }
}

}  // namespace
}  // namespace vlm::messages
