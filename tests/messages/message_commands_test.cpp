// The message and contact commands through the real dispatcher and task runtime on a headless
// host: their results as the page gets them, argument errors, and locked encrypted backups.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>

#include "app/dispatcher.hpp"
#include "archive/archive_info.hpp"
#include "backup/work_dir.hpp"
#include "fixtures/message_summary.hpp"
#include "messages/picture_handout.hpp"
#include "messages/search_index.hpp"
#include "messages_test_support.hpp"
#include "support/headless_host.hpp"
#include "support/scoped_env.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace vlm::messages {
namespace {

using namespace testing;

// One command's outcome as the page would see it. The defaults describe a failure with a null
// value, so a call that times out in invoke() and returns an empty Answer fails the caller's check
// of ok.
struct Answer {
  bool ok = false;
  Json value;  // the result, or the error text
  // Refusals arrive as a JSON string and come back as their bare text. Another kind of value is
  // dumped as JSON, so a failure message still shows something when the call unexpectedly
  // succeeded.
  std::string error() const { return value.is_string() ? value.get<std::string>() : value.dump(); }
};

// Runs commands against a new sandbox and a new headless application for each test. A test first
// writes a backup into the sandbox, then calls invoke(), which blocks until the command has
// answered.
class MessageCommands : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the runtime is stopped while the application and the
  // sandbox both still exist. The members then go in reverse order, the application before the
  // folders it was pointed at.
  void TearDown() override { app.runtime->shutdown(); }

  // Turns the asynchronous dispatcher into a blocking call. The promise is shared because a
  // std::promise cannot be copied while the callback that holds it may have to be, and because an
  // answer may still arrive after the wait below has given up; the callback's share keeps the
  // promise alive for it.
  Answer invoke(const std::string& name, Json arguments) {
    auto promise = std::make_shared<std::promise<host::CommandAnswer>>();
    auto future = promise->get_future();
    host::CommandCall call;
    call.name = name;
    call.arguments = std::move(arguments);
    call.respond = [promise](host::CommandAnswer answer) { promise->set_value(std::move(answer)); };
    // A false result is recorded as a failure and does not end the call: the wait below still
    // runs, for up to its 60 seconds if nobody responds.
    EXPECT_TRUE(app::dispatch_command(app.handle, std::move(call))) << name;
    // Bounds a command that hangs: the test then fails with the command's name instead of blocking
    // the whole run.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {};
    }
    const auto answer = future.get();
    auto parsed = util::parse_json(answer.json);
    EXPECT_TRUE(parsed) << answer.json;
    // Text that does not parse becomes a null value, while ok stays as the command reported it.
    // The failed expectation above has already printed the raw text by then.
    return {answer.ok, parsed.value_or(Json())};
  }

  // Adds the test phone's udid to a command's other arguments. The JSON library reads a list of
  // pairs that begin with strings as an object, so callers can write {{"chatId", 2}} directly. The
  // parameter is taken by value, so the caller's own object is not changed.
  Json udid_args(Json more = Json::object()) {
    more["udid"] = std::string(udid);
    return more;
  }

  Sandbox sandbox;  // before the application, so that it sees the sandbox's folders
  vlm::testing::HeadlessApp app = vlm::testing::HeadlessApp::create();
};

// Follows the page's own path through a backup: the chats, one chat's messages, then the files at
// the paths those messages gave. The statistics and the partial message lists are checked against
// the same data.
TEST_F(MessageCommands, ConversationsMessagesAndAttachments) {
  write_phone_backup(sandbox, SmsGeneration::ios18);
  const Answer chats = invoke("list_chats", udid_args());
  ASSERT_TRUE(chats.ok) << chats.value.dump();
  ASSERT_EQ(chats.value.size(), 3u);
  // Compares the written text and not the parsed value, so the order of the keys and the explicit
  // null for a missing display name are held too.
  EXPECT_EQ(
      chats.value[0].dump(),
      "{\"id\":2,\"guid\":\"SMS;-;+15551230001\",\"display_name\":null,\"is_group\":false,\"participants\":[\""
      "+15551230001\"],\"last_message_date_ms\":" +
          std::to_string(unix_ms_of_message(13)) +
          ",\"last_message_preview\":\"Deleted but still joined\",\"deleted_count\":1,\"has_live_messages\":true}");
  // The page may now play media from the storage location and the work folders.
  const auto folders = app.host->asset_folders();
  // Path equality compares the names as written and resolves nothing, so an entry for a parent or
  // a subfolder does not count as a match.
  const auto allowed = [&](const fs::path& folder) {
    return std::find(folders.begin(), folders.end(), folder) != folders.end();
  };
  EXPECT_TRUE(allowed(sandbox.storage_root()));
  auto work_root = backup::decryption_root();
  ASSERT_TRUE(work_root);
  EXPECT_TRUE(allowed(*work_root));

  const Answer messages = invoke("list_messages", udid_args({{"chatId", ann_imessage_chat}}));
  ASSERT_TRUE(messages.ok) << messages.value.dump();
  // The steps below pick messages by position: 1 has the picture, 2 is the reaction, 3 has the
  // audio. This must be an ASSERT because indexing a const JSON array does not check the bounds; a
  // shorter list has to end the test here.
  ASSERT_EQ(messages.value.size(), 6u);
  // The reaction points at its message by guid, here that of message 2, and not by a position in
  // the list. A "liked" has no emoji of its own, which shows as null.
  EXPECT_EQ(messages.value[2]["reaction"].dump(),
            "{\"kind\":\"liked\",\"emoji\":null,\"is_removal\":false,\"target_message_guid\":\"" + guid_of_message(2) +
                "\"}");
  const Json& attachment = messages.value[1]["attachments"][0];
  // An attachment's path is optional and may be null, while read_attachment accepts a string and
  // nothing else.
  ASSERT_TRUE(attachment["path"].is_string()) << attachment.dump();

  const Answer image = invoke("read_attachment", udid_args({{"path", attachment["path"]}}));
  ASSERT_TRUE(image.ok) << image.value.dump();
  const Bytes jpeg = jpeg_bytes();
  // The URL has to hold the fixture's bytes unchanged, so a picture that was decoded and encoded
  // again on the way would fail here.
  EXPECT_EQ(image.value, "data:image/jpeg;base64," + util::base64_encode(std::span<const unsigned char>(jpeg)));
  const Answer audio = invoke("read_attachment", udid_args({{"path", messages.value[3]["attachments"][0]["path"]}}));
  ASSERT_TRUE(audio.ok) << audio.value.dump();
  // Four Base64 letters stand for exactly three bytes, so this prefix depends on the first three
  // bytes of the file and not on what follows them.
  EXPECT_TRUE(audio.value.get<std::string>().starts_with("data:audio/mpeg;base64,SUQz"));

  // This path lies inside the sandbox too, next to the backups, so the refusal must come from
  // comparing it with the backup's own folder.
  const Answer outside = invoke("read_attachment", udid_args({{"path", (sandbox.root() / "config").string()}}));
  ASSERT_FALSE(outside.ok);
  EXPECT_EQ(outside.error(), "Attachment path is outside the backup directory.");

  const Answer stats = invoke("backup_stats", udid_args());
  ASSERT_TRUE(stats.ok) << stats.value.dump();
  // The latest time is that of message 13, the same message that dates the first chat in the list
  // above.
  EXPECT_EQ(stats.value.dump(), "{\"chat_count\":3,\"message_count\":11,\"attachment_count\":4,\"earliest_ms\":" +
                                    std::to_string(unix_ms_of_message(1)) +
                                    ",\"latest_ms\":" + std::to_string(unix_ms_of_message(13)) + "}");

  // The newest messages alone: the end of the list, and the whole list when it holds no more.
  for (const std::size_t newest : {1u, 4u, 6u, 7u}) {
    const Answer window = invoke("list_messages", udid_args({{"chatId", ann_imessage_chat}, {"newest", newest}}));
    ASSERT_TRUE(window.ok) << window.value.dump();
    // Caps the count at the list's length, because stepping back further than the first element is
    // undefined. For six messages, 4 keeps the positions 2 to 5, and 7 is cut to 6, the whole
    // list.
    const auto kept = static_cast<std::ptrdiff_t>(std::min<std::size_t>(newest, messages.value.size()));
    EXPECT_EQ(window.value, Json(std::vector<Json>(messages.value.end() - kept, messages.value.end())))
        << "newest " << newest;
  }
  // Around a message: that message near the middle of as many, shifted inward at the ends; around
  // one the conversation does not hold, its newest.
  const auto& listed = messages.value;
  // The list runs from oldest to newest, so its ends give the two ids. Reading them from the
  // answer keeps the table below free of the fixture's numbering.
  const std::size_t oldest_id = listed.front()["id"].get<std::size_t>();
  const std::size_t newest_id = listed.back()["id"].get<std::size_t>();
  const std::size_t middle_id = listed[3]["id"].get<std::size_t>();
  // Expected windows as half-open positions in the full list. They fit a start of position minus
  // count / 2, moved to stay inside the list. Position 3 with count 3 starts at 3 - 1 = 2 and
  // gives 2 to 5. The newest, at position 5, would start at 4 and run to 7, so it moves back to 3
  // to 6. Id 9999 is not in the chat and gives the last two.
  const struct {
    std::size_t around;
    std::size_t count;
    std::ptrdiff_t begin;
    std::ptrdiff_t end;
  } windows[] = {
      {middle_id, 3, 2, 5}, {middle_id, 2, 2, 4}, {middle_id, 1, 3, 4}, {oldest_id, 3, 0, 3},
      {newest_id, 3, 3, 6}, {9999, 2, 4, 6},      {middle_id, 6, 0, 6}, {middle_id, 50, 0, 6},
  };
  // The table's positions are written for six messages; with fewer, begin() + 6 would run past the
  // end.
  ASSERT_EQ(listed.size(), 6u);
  for (const auto& w : windows) {
    const Answer window =
        invoke("list_messages", udid_args({{"chatId", ann_imessage_chat}, {"around", w.around}, {"count", w.count}}));
    ASSERT_TRUE(window.ok) << window.value.dump();
    EXPECT_EQ(window.value, Json(std::vector<Json>(listed.begin() + w.begin, listed.begin() + w.end)))
        << "around " << w.around << ", count " << w.count;
  }
  // A chat that does not exist is an error with a window as well, not an empty list, and the text
  // is the same as for the plain call below.
  const Answer missing_window = invoke("list_messages", udid_args({{"chatId", 99}, {"newest", 10}}));
  ASSERT_FALSE(missing_window.ok);
  EXPECT_EQ(missing_window.error(), "Query returned no rows");

  const Answer missing_chat = invoke("list_messages", udid_args({{"chatId", 99}}));
  ASSERT_FALSE(missing_chat.ok);
  EXPECT_EQ(missing_chat.error(), "Query returned no rows");
}

// A group's conversation as real phones write it: group events (item_type / group_action_type
// rows with no text), an app message (U+FFFC, its payload a keyed archive with a caption), texts
// typed with smart punctuation and İ, an edited and a retracted message both stamped with
// date_edited, a sticker as the newest message, and the newest rows still in the log.
// The picture route of the page scheme, as the host calls it, and what it answers.
host::PageResource served(const host::AppHandle& app, const std::string& path) {
  // Blocks until the route has answered, in the same way as invoke(). The path is the address
  // exactly as it was handed out, with its /_picture/ prefix.
  auto promise = std::make_shared<std::promise<host::PageResource>>();
  auto future = promise->get_future();
  serve_handed_picture(app, path, [promise](host::PageResource answer) { promise->set_value(std::move(answer)); });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << path << " did not answer";
    return {};
  }
  return future.get();
}

// The page first asks for an address with attachment_picture_url and then loads the picture from
// it. The test checks the form of the address, what is served there, and that addresses nobody
// handed out lead nowhere.
TEST_F(MessageCommands, PicturesAreServedOnlyAtTheAddressesHandedOut) {
  write_phone_backup(sandbox, SmsGeneration::ios18);
  const Answer messages = invoke("list_messages", udid_args({{"chatId", ann_imessage_chat}}));
  ASSERT_TRUE(messages.ok) << messages.value.dump();
  const Json picture_path = messages.value[1]["attachments"][0]["path"];
  const Json audio_path = messages.value[3]["attachments"][0]["path"];

  const Answer first = invoke("attachment_picture_url", udid_args({{"path", picture_path}}));
  const Answer second = invoke("attachment_picture_url", udid_args({{"path", picture_path}}));
  ASSERT_TRUE(first.ok && second.ok) << first.value.dump() << second.value.dump();
  const std::string address = first.value.get<std::string>();
  ASSERT_TRUE(address.starts_with("/_picture/")) << address;
  const std::string token = address.substr(std::string_view("/_picture/").size());
  // The token is 32 lower-case hexadecimal digits. The first made-up address further down has this
  // same form on purpose.
  EXPECT_EQ(token.size(), 32u) << address;
  EXPECT_TRUE(std::ranges::all_of(token, [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); })) << address;
  // The same file asked for twice gets two addresses, so the address is not a fixed function of
  // the path.
  EXPECT_NE(address, second.value.get<std::string>());

  // The first address is used after the second was handed out for the same file, so a newer
  // address must not replace an older one.
  const auto picture = served(app.handle, address);
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.content_type, "image/jpeg");
  EXPECT_TRUE(picture.bytes.starts_with("\xFF\xD8\xFF"));

  // A file that gives no picture is handed out (the page cannot tell) but not served as one.
  const Answer audio = invoke("attachment_picture_url", udid_args({{"path", audio_path}}));
  ASSERT_TRUE(audio.ok) << audio.value.dump();
  // 415 and not 404: the address is known, but what lies behind it is no picture. Addresses that
  // were not handed out get 404 below.
  EXPECT_EQ(served(app.handle, audio.value.get<std::string>()).status, 415);

  // Nothing outside the backup gets an address, and no address the back end did not make is served.
  const Answer outside = invoke("attachment_picture_url", udid_args({{"path", (sandbox.root() / "config").string()}}));
  EXPECT_FALSE(outside.ok);
  // Near misses of several kinds: a token of the right form that was not issued, no token, a real
  // address with one more character, a path that climbs out, and a real file's path in place of a
  // token. The first can be refused only by looking it up, since its form is correct.
  for (const std::string& made_up :
       {std::string("/_picture/") + std::string(32, '0'), std::string("/_picture/"), address + "0",
        std::string("/_picture/../index.html"), std::string("/_picture/") + picture_path.get<std::string>()}) {
    EXPECT_EQ(served(app.handle, made_up).status, 404) << made_up;
  }
}

// Adds ten rows, 101 to 110, to the group chat of the usual phone, then reads them back through
// the message list, the chat list, search and the statistics. A row's meaning is checked in each
// place where it could be mistaken for an ordinary message.
TEST_F(MessageCommands, WhatRealPhonesWriteReadsAsThePhoneShowsIt) {
  auto d = phone_messages(SmsGeneration::ios18);
  const std::string a(ann), b(bob);
  // Makes a plain message in the group; the lines below add what makes each row special. The dates
  // rise by 60 with each id, so order by date is order by id and row 110 is the newest of the ten.
  const auto row = [&](std::int64_t id, std::optional<std::string> handle, std::optional<std::string> text) {
    fixtures::SmsMessage m;
    m.id = id;
    m.text = std::move(text);
    m.handle = std::move(handle);
    m.date = 800'000'000 + id * 60;
    m.chats = {group_chat};
    return m;
  };
  // The handle is the person who acted and other_handle the one it was done to, so the event's
  // member is expected to be Bob. Item type 1 without an action type reads as "added"; row 103 has
  // the same type with action 1 and reads as "removed".
  auto added = row(101, a, std::nullopt);
  added.item_type = 1;
  added.other_handle = b;
  auto renamed = row(102, std::nullopt, std::nullopt);
  renamed.is_from_me = true;
  renamed.item_type = 2;
  renamed.group_title = "Hackers";
  auto removed = row(103, a, std::nullopt);
  removed.item_type = 1;
  removed.group_action_type = 1;
  removed.other_handle = b;
  // Item type 3 is also shared by two events: without an action type it is "left", and with action
  // 1, as in row 105, "photo_changed".
  auto left = row(104, b, std::nullopt);
  left.item_type = 3;
  auto photo = row(105, a, std::nullopt);
  photo.item_type = 3;
  photo.group_action_type = 1;
  // From here on the name app means this message and hides the fixture's application of the same
  // name. Calls to invoke() are not affected, since it is a member function and still uses the
  // application.
  auto app = row(106, a, "\uFFFC");
  // The expected name "Chess" occurs nowhere in the payload, so it has to come from this
  // identifier.
  app.balloon_bundle_id =
      "com.apple.messages.MSMessageExtensionBalloonPlugin:0000000000:com.example.Chess.MessagesExtension";
  // A keyed archive whose layout holds the caption by reference, as archives hold their strings.
  app.payload_data = bytes_of(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>$archiver</key>"
      "<string>NSKeyedArchiver</string><key>$objects</key><array><string>$null</string><dict><key>caption</key>"
      "<dict><key>CF$UID</key><integer>2</integer></dict></dict><string>Your move</string></array></dict></plist>");
  // The payload is stored as an attachment row, yet it is not something the user sent. It must be
  // absent from the message's attachments and from the search for attachments below.
  app.attachments = {fixtures::SmsAttachment{"~/Library/SMS/Attachments/aa/01/AT1/x.pluginPayloadAttachment",
                                             "application/octet-stream", bytes_of("payload")}};
  // Holds curly apostrophes, curly quotes and a dotted capital I. The queries below spell the same
  // words with straight marks and with other letter case.
  auto smart = row(107, a, "I\u2019m sure you won\u2019t say \u201cno\u201d in \u0130stanbul");
  auto edited = row(108, std::nullopt, "fixed typo");
  edited.is_from_me = true;
  edited.summary_info = fixtures::edited_summary("fixed typp", "fixed typo");
  edited.date_edited = edited.date + 5;
  auto retracted = row(109, std::nullopt, std::nullopt);
  retracted.is_from_me = true;
  retracted.summary_info = fixtures::unsent_summary(1, {0});
  retracted.date_edited = retracted.date + 5;
  auto sticker = row(110, b, std::nullopt);
  sticker.attachments = {fixtures::SmsAttachment{"~/Library/SMS/Attachments/aa/02/AT2/sticker.heic", "image/heic",
                                                 bytes_of("heic"), true}};
  // The rows are copied, not moved, so the expectations below can still read the originals, such
  // as the bundle id of row 106.
  for (auto* m : {&added, &renamed, &removed, &left, &photo, &app, &smart, &edited, &retracted, &sticker}) {
    d.messages.push_back(*m);
  }
  // Leaves four messages in the write-ahead log, where a reader that opened the main database file
  // alone would miss them.
  d.messages_in_wal = 4;
  write_backup_of(sandbox, d);

  auto listed = invoke("list_messages", udid_args({{"chatId", group_chat}}));
  ASSERT_TRUE(listed.ok) << listed.error();
  std::map<std::int64_t, Json> by_id;
  // The chat also holds the usual phone's messages, so rows are looked up by id and not by
  // position. Indexing this map with a missing id would silently add a null entry, which is why
  // the loop below asserts that the id is there first.
  for (const auto& message : listed.value) by_id[message["id"].get<std::int64_t>()] = message;
  // The member is null where nobody else was acted on. In row 104 Bob himself left, and he is the
  // sender, not the member.
  const std::vector<std::tuple<std::int64_t, std::string, Json>> events = {{101, "added", std::string(b)},
                                                                           {102, "renamed", nullptr},
                                                                           {103, "removed", std::string(b)},
                                                                           {104, "left", nullptr},
                                                                           {105, "photo_changed", nullptr}};
  for (const auto& [id, kind, member] : events) {
    ASSERT_TRUE(by_id.contains(id)) << id;
    const Json& event = by_id[id]["event"];
    EXPECT_EQ(event["kind"], kind) << id;
    EXPECT_EQ(event["member"], member) << id;
    EXPECT_TRUE(by_id[id]["text"].is_null()) << id;
    EXPECT_TRUE(by_id[id]["app"].is_null()) << id;
  }
  EXPECT_EQ(by_id[102]["event"]["title"], "Hackers");
  // The caption is found by following the reference: index 2 of the archive's objects, counted
  // from 0, is "Your move", after "$null" and the layout. The archive names no subcaption, so that
  // stays null.
  EXPECT_EQ(by_id[106]["app"], (Json{{"bundle_id", *app.balloon_bundle_id},
                                     {"name", "Chess"},
                                     {"caption", "Your move"},
                                     {"subcaption", nullptr}}));
  // The stored text was the placeholder character alone, and the page must get null in its place.
  EXPECT_TRUE(by_id[106]["text"].is_null());
  EXPECT_TRUE(by_id[106]["attachments"].empty());
  EXPECT_TRUE(by_id[106]["event"].is_null());
  // Rows 108 and 109 both have date_edited, so that date cannot decide what happened. The summary
  // does: one reads as edited, and the other as removed and not as edited.
  EXPECT_TRUE(by_id[108]["was_edited"].get<bool>());
  EXPECT_FALSE(by_id[109]["was_edited"].get<bool>());
  EXPECT_TRUE(by_id[109]["was_removed"].get<bool>());

  // The newest message is the sticker.
  auto chats = invoke("list_chats", udid_args());
  ASSERT_TRUE(chats.ok) << chats.error();
  // Without this flag a list that lacks the group would pass, since the loop would skip past every
  // chat.
  bool found = false;
  for (const auto& chat : chats.value) {
    if (chat["id"] != group_chat) continue;
    found = true;
    EXPECT_EQ(chat["last_message_preview"], "Sticker");
  }
  EXPECT_TRUE(found);

  // The marks a computer's keyboard types find the phone's, in the scan and through the index;
  // no event is a hit, nor an app message by its placeholder text.
  for (const char* threshold : {"1000000000", "0"}) {
    // The variable sets from how many messages the index is used. A billion keeps this small phone
    // on the plain scan, and 0 sends it through the index; both have to give the same hits.
    SCOPED_TRACE(std::string("index from ") + threshold + " messages");
    const vlm::testing::ScopedEnv fts{std::string(fts_threshold_variable), std::string(threshold)};
    for (const char* query : {"I'm sure", "won't", "\"no\"", "istanbul", "İSTANBUL"}) {
      auto hits = invoke("search_messages", udid_args({{"query", query}}));
      ASSERT_TRUE(hits.ok) << hits.error();
      std::vector<std::int64_t> ids;
      for (const auto& hit : hits.value) ids.push_back(hit["message_id"].get<std::int64_t>());
      // The whole list of ids is compared, so a second hit fails the test just as a missing one
      // does.
      EXPECT_EQ(ids, std::vector<std::int64_t>{107}) << query;
    }
    auto with_attachments =
        invoke("search_messages", udid_args({{"query", ""}, {"filters", {{"content", "attachments"}}}}));
    ASSERT_TRUE(with_attachments.ok) << with_attachments.error();
    for (const auto& hit : with_attachments.value) EXPECT_NE(hit["message_id"], 106) << "an app message's payload";
  }

  // The statistics count the messages and not the events: the phone's eleven in a chat that are
  // not reactions, and the five above that are neither events.
  auto stats = invoke("backup_stats", udid_args());
  ASSERT_TRUE(stats.ok) << stats.error();
  // The five are rows 106 to 110. The retracted message 109 therefore counts, although it has no
  // text left.
  EXPECT_EQ(stats.value["message_count"].get<std::int64_t>(), 11 + 5);
}

// A group event as the newest row is no preview: the list shows the newest message with a text.
TEST_F(MessageCommands, AGroupEventAsTheNewestRowLeavesThePreviewToTheNewestText) {
  auto d = phone_messages(SmsGeneration::ios18);
  fixtures::SmsMessage text;
  text.id = 301;
  text.text = "see you at eight";
  text.handle = std::string(ann);
  text.date = 900'000'000;
  text.chats = {group_chat};
  fixtures::SmsMessage named;
  named.id = 302;
  named.is_from_me = true;
  named.item_type = 2;
  named.group_title = "Dinner";
  // Dated 60 after the text, so choosing the preview by date alone would pick this event.
  named.date = 900'000'060;
  named.chats = {group_chat};
  d.messages.push_back(text);
  d.messages.push_back(named);
  write_backup_of(sandbox, d);

  auto chats = invoke("list_chats", udid_args());
  ASSERT_TRUE(chats.ok) << chats.error();
  const auto chat = std::ranges::find_if(chats.value, [](const Json& c) { return c["id"] == group_chat; });
  // Ends the test if the group is not listed, because the line below would otherwise read through
  // the end iterator.
  ASSERT_NE(chat, chats.value.end());
  EXPECT_EQ((*chat)["last_message_preview"], "see you at eight");
}
// An archive keeps a record, archive.json, beside its backup. Asking for the statistics also
// writes the counts that the record still lacks, so this test reads the file again after the call.
TEST_F(MessageCommands, StatisticsOfAnArchiveCompleteItsRecord) {
  const std::string timestamp = "2024-05-01_120000";
  const std::string id = std::string(udid) + "@" + timestamp;
  auto builder = phone_builder();
  ASSERT_TRUE(fixtures::add_messages(builder, phone_messages(SmsGeneration::ios18)));
  const fs::path dir = sandbox.archive_dir(udid, timestamp);
  ASSERT_TRUE(builder.write(dir));
  archive::ArchiveInfo info;
  info.id = id;
  info.udid = std::string(udid);
  info.timestamp = timestamp;
  // Deliberately different from the 11 messages that the statistics count. The 15 still being
  // there at the end shows that a count already in the record is left alone.
  info.message_count = 15;
  ASSERT_TRUE(util::write_file_atomic(dir / "archive.json", util::to_pretty_json(Json(info))));

  // The udid argument is the archive's full id, udid@timestamp. udid_args() would pass the bare
  // udid, which stands for the live backup.
  const Answer stats = invoke("backup_stats", Json{{"udid", id}});
  ASSERT_TRUE(stats.ok) << stats.value.dump();
  EXPECT_EQ(stats.value["chat_count"], 3);
  auto record = util::read_file(dir / "archive.json");
  ASSERT_TRUE(record);
  auto completed = archive::parse_archive_info(*record);
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ(completed->conversation_count, 3);
  EXPECT_EQ(completed->visible_message_count, 11);
  EXPECT_EQ(completed->message_count, 15);

  // A live backup has no record to complete.
  write_phone_backup(sandbox, SmsGeneration::ios18);
  // The live backup is written only now, so the statistics above can have come from the archive
  // alone.
  ASSERT_TRUE(invoke("backup_stats", udid_args()).ok);
  EXPECT_FALSE(fs::exists(sandbox.live_dir(udid) / "archive.json"));
}

// Each case's handle carries the name list_contacts gives it, or none where the case names no one.
template <typename Case>
void expect_contact_names(const Json& contacts, const std::vector<Case>& cases) {
  // A template because the two tests below have their own Case types; it needs a handle and an
  // optional name from them. The contacts are an object keyed by handle.
  for (const auto& c : cases) {
    const auto found = contacts.find(c.handle);
    if (!c.named) {
      // The streamed text is evaluated only when the comparison fails, so found is not read while
      // it is the end iterator.
      EXPECT_EQ(found, contacts.end()) << c.handle << " is named " << found->dump();
      continue;
    }
    // ASSERT leaves this helper and not the test that called it: the remaining cases are skipped,
    // and the caller goes on with its next line.
    ASSERT_NE(found, contacts.end()) << c.handle;
    EXPECT_EQ(found->at("display_name"), *c.named) << c.handle;
  }
}

// People of several countries, their handles as sms.db keeps them (with the region each was read
// in) and their cards as people type numbers.
TEST_F(MessageCommands, ContactsByTheNumbersOfTheirCountries) {
  struct Case {
    std::string handle;
    std::optional<std::string> country;  // handle.country
    std::optional<std::string> named;    // the name list_contacts gives, none: unnamed
  };
  // A card matches once its national number is completed with the handle's country: in Britain
  // 07700 900123 loses its 0 and gains 44, which gives +447700900123. The unnamed cases are near
  // misses, such as 900999 beside a card with 900998, or 555550 beside the short code 55555.
  const std::vector<Case> cases = {
      {"+447700900123", "gb", "Olivia Smith"},        // card: 07700 900123
      {"+4917612345678", "de", "Lukas M\u00FCller"},  // card: 0176 12345678
      {"+33612345678", "fr", "Chlo\u00E9"},           // card: 06 12 34 56 78
      {"+972501234567", "il", "\u05D3\u05E0\u05D4"},  // card: 050-123-4567
      {"+201012345678", "eg", "Ahmed"},               // card: 010 1234 5678
      {"+66812345678", "th", "Somchai"},              // card: 081 234 5678
      {"9876543210", "in", "Priya"},                  // national handle, card: +91 98765 43210
      {"+919812345678", std::nullopt, "Arjun"},       // no country: the device's region (India) reads the card
      {"+1 (555) 777-0101", "us", "Uma"},             // card: 555.777.0101, as before
      {"5557770102", "us", "Vic"},                    // card: 1 555 777 0102, as before
      {"+12125550100", "gb", "Kim"},                  // card: 212-555-0100, the same digits
      {"user1234567@gmail.com", "us", std::nullopt},  // a card's 123-4567 is no e-mail address
      {"Dentist@Example.com", "us", "Smile Dental"},  // a card with only a company
      {"+447700900555", "gb", "Nan"},                 // a card with only a nickname
      {"+447700900999", "gb", std::nullopt},          // a national number of another person
      {"+33700000001", "fr", std::nullopt},           // nobody's number
      {"55555", "us", "Short"},                       // a short code: the same digits only
      {"555550", "gb", std::nullopt},                 // not a prefix of a short code
  };
  fixtures::SmsDbDescription d;
  d.generation = SmsGeneration::ios18;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each handle gets a chat of its own, which is how it enters the message database. Chat ids
    // start at 1.
    d.chats.push_back(fixtures::SmsChat{.id = static_cast<std::int64_t>(i + 1), .participants = {cases[i].handle}});
    d.handle_countries[cases[i].handle] = cases[i].country;
  }
  // The device's region is the one most handles name: give India the most.
  for (const char* extra : {"+919000000001", "+919000000002", "+919000000003", "+919000000004", "+919000000005",
                            "+919000000006", "+919000000007", "+919000000008"}) {
    // The eight here and Priya's handle make nine for India, against five each for the US and
    // Britain. Adding US or British cases to the table can tip that balance, and Arjun's card,
    // 098123 45678, would then no longer be read as +91 98123 45678.
    d.chats.push_back(fixtures::SmsChat{.id = static_cast<std::int64_t>(d.chats.size() + 1), .participants = {extra}});
    d.handle_countries[extra] = "in";
  }
  fixtures::AddressBookDescription book;
  // Cards 14 and 17 have a lone space as first name and as organization. A blank name counts as
  // none: card 14 falls back to its nickname, and the handle with card 17's number is expected to
  // stay unnamed.
  book.people = {
      {.id = 1, .first = "Olivia", .last = "Smith", .values = {fixtures::phone("07700 900123")}},
      {.id = 2, .first = "Lukas", .last = "M\u00FCller", .values = {fixtures::phone("0176 12345678")}},
      {.id = 3, .first = "Chlo\u00E9", .values = {fixtures::phone("06 12 34 56 78")}},
      {.id = 4, .first = "\u05D3\u05E0\u05D4", .values = {fixtures::phone("050-123-4567")}},
      {.id = 5, .first = "Ahmed", .values = {fixtures::phone("010 1234 5678")}},
      {.id = 6, .first = "Somchai", .values = {fixtures::phone("081 234 5678")}},
      {.id = 7, .first = "Priya", .values = {fixtures::phone("+91 98765 43210")}},
      {.id = 8, .first = "Arjun", .values = {fixtures::phone("098123 45678")}},
      {.id = 9, .first = "Uma", .values = {fixtures::phone("555.777.0101")}},
      {.id = 10, .first = "Vic", .values = {fixtures::phone("1 555 777 0102")}},
      {.id = 11, .first = "Kim", .values = {fixtures::phone("212-555-0100")}},
      {.id = 12, .first = "Seven", .values = {fixtures::phone("123-4567")}},
      {.id = 13, .organization = "Smile Dental", .values = {fixtures::email("dentist@example.com")}},
      {.id = 14, .first = " ", .nickname = "Nan", .values = {fixtures::phone("07700 900555")}},
      {.id = 15, .first = "Other", .values = {fixtures::phone("07700 900998")}},
      {.id = 16, .first = "Short", .values = {fixtures::phone("55555")}},
      {.id = 17, .organization = " ", .nickname = "", .values = {fixtures::phone("+33700000001")}},
  };
  write_backup_of(sandbox, d, Encryption::plain, book);
  const Answer contacts = invoke("list_contacts", udid_args());
  ASSERT_TRUE(contacts.ok) << contacts.value.dump();
  expect_contact_names(contacts.value, cases);
  // The card reads as the list names it.
  const Answer company = invoke("get_contact_detail", udid_args({{"contactId", 13}}));
  ASSERT_TRUE(company.ok) << company.value.dump();
  EXPECT_EQ(company.value.at("display_name"), "Smile Dental");
}

// Numbers as their countries write them and names in their own order: digits of other scripts,
// Brazil's 00, a national Chinese number beside an American card of the same digits, and cards in
// Han, Kana and Hangul named family name first, in the list and on the card.
TEST_F(MessageCommands, ContactsInTheirOwnDigitsDialingAndNameOrder) {
  struct Case {
    std::string handle;
    std::string country;               // handle.country
    std::optional<std::string> named;  // the name list_contacts gives, none: unnamed
  };
  // The first case is the trap: 15012345678 reads as a Chinese mobile, but taken as 1 and 501 234
  // 5678 it would be Ann Arkansas's number. The handle's country decides. For Brazil, 0055 11
  // 97777 6666 drops the 00 and becomes +5511977776666, and 0021 55 21 98765 4321 drops the 0021
  // with the carrier's 21 in it.
  const std::vector<Case> cases = {
      {"15012345678", "cn", std::nullopt},                  // Chinese mobile 150…: not the US card +1 501…
      {"+8613912345678", "cn", "\u738B\u82B3"},             // card: 139 1234 5678, a Chinese name
      {"+15012345678", "us", "Ann Arkansas"},               // the US card still names its US handle
      {"5012345679", "us", "Bo Ozark"},                     // a US card written 1 (501) 234-5679
      {"+15557770103", "gb", "Cy"},                         // card: 1 555 777 0103, the 1 kept in Britain
      {"+966543334444", "sa", "Sara"},                      // card: Arabic-Indic national
      {"+966533334444", "sa", "Salem"},                     // card: Arabic-Indic with +966
      {"+201023456789", "eg", "Mona"},                      // card: Arabic-Indic, Egyptian national
      {"+989123456789", "ir", "Dariush"},                   // card: Persian digits
      {"+5511977776666", "br", "Jo\u00E3o"},                // card: 0055 11 97777 6666
      {"+5521987654321", "br", "Ana"},                      // card: 0021 55 21 98765 4321, a carrier's exit code
      {"+819012345678", "jp", "\u5C71\u7530\u592A\u90CE"},  // 太郎 山田 -> 山田太郎
      {"+818012345678", "jp", "\u305F\u306A\u304B\u3055\u304F\u3089"},  // さくら たなか -> たなかさくら
      {"+821012345678", "kr", "\uAE40\uBBFC\uC218"},                    // 민수 김 -> 김민수
      {"+817012345678", "jp", "John \u5C71\u7530"},                     // a Latin given name: as written
  };
  fixtures::SmsDbDescription d;
  d.generation = SmsGeneration::ios18;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    d.chats.push_back(fixtures::SmsChat{.id = static_cast<std::int64_t>(i + 1), .participants = {cases[i].handle}});
    d.handle_countries[cases[i].handle] = cases[i].country;
  }
  fixtures::AddressBookDescription book;
  // The Arabic-Indic digits of cards 4 to 6 and the Persian digits of card 7 are separate Unicode
  // ranges, so both have to be read. Card 4 is 0543334444 in ordinary digits; without its 0 and
  // with 966 it is the handle +966543334444.
  book.people = {
      {.id = 1, .first = "Ann", .last = "Arkansas", .values = {fixtures::phone("+1 (501) 234-5678")}},
      {.id = 2, .first = "\u82B3", .last = "\u738B", .values = {fixtures::phone("139 1234 5678")}},
      {.id = 3, .first = "Bo", .last = "Ozark", .values = {fixtures::phone("1 (501) 234-5679")}},
      {.id = 14, .first = "Cy", .values = {fixtures::phone("1 555 777 0103")}},
      {.id = 4,
       .first = "Sara",
       .values = {fixtures::phone("\u0660\u0665\u0664\u0663\u0663\u0663\u0664\u0664\u0664\u0664")}},
      {.id = 5,
       .first = "Salem",
       .values = {fixtures::phone("+\u0669\u0666\u0666 \u0665\u0663 \u0663\u0663\u0663 \u0664\u0664\u0664\u0664")}},
      {.id = 6,
       .first = "Mona",
       .values = {fixtures::phone("\u0660\u0661\u0660 \u0662\u0663\u0664\u0665 \u0666\u0667\u0668\u0669")}},
      {.id = 7,
       .first = "Dariush",
       .values = {fixtures::phone("\u06F0\u06F9\u06F1\u06F2 \u06F3\u06F4\u06F5 \u06F6\u06F7\u06F8\u06F9")}},
      {.id = 8, .first = "Jo\u00E3o", .values = {fixtures::phone("0055 11 97777 6666")}},
      {.id = 9, .first = "Ana", .values = {fixtures::phone("0021 55 21 98765 4321")}},
      {.id = 10, .first = "\u592A\u90CE", .last = "\u5C71\u7530", .values = {fixtures::phone("090-1234-5678")}},
      {.id = 11,
       .first = "\u3055\u304F\u3089",
       .last = "\u305F\u306A\u304B",
       .values = {fixtures::phone("080-1234-5678")}},
      {.id = 12, .first = "\uBBFC\uC218", .last = "\uAE40", .values = {fixtures::phone("010-1234-5678")}},
      {.id = 13, .first = "John", .last = "\u5C71\u7530", .values = {fixtures::phone("070-1234-5678")}},
  };
  write_backup_of(sandbox, d, Encryption::plain, book);
  const Answer contacts = invoke("list_contacts", udid_args());
  ASSERT_TRUE(contacts.ok) << contacts.value.dump();
  expect_contact_names(contacts.value, cases);
  // The card names the person as the list does.
  const Answer card = invoke("get_contact_detail", udid_args({{"contactId", 10}}));
  ASSERT_TRUE(card.ok) << card.value.dump();
  // Family name first and no space between the parts, although the card stores the given name in
  // its first field.
  EXPECT_EQ(card.value.at("display_name"), "\u5C71\u7530\u592A\u90CE");
}

TEST_F(MessageCommands, Contacts) {
  write_phone_backup(sandbox, SmsGeneration::ios16);
  const Answer contacts = invoke("list_contacts", udid_args());
  ASSERT_TRUE(contacts.ok) << contacts.value.dump();
  ASSERT_TRUE(contacts.value.is_object());
  EXPECT_EQ(contacts.value.size(), 3u);
  EXPECT_EQ(contacts.value[std::string(carol)].dump(), R"({"id":4,"display_name":"Carol Jones"})");

  const Answer card = invoke("get_contact_detail", udid_args({{"contactId", 2}}));
  ASSERT_TRUE(card.ok) << card.value.dump();
  // The e-mail address comes back as it was typed, with its spaces and capitals. Absent fields are
  // null and absent lists are empty; no key is left out.
  EXPECT_EQ(card.value.dump(),
            R"({"id":2,"display_name":"Bob","organization":null,"job_title":null,"nickname":null,"birthday":null,)"
            R"("note":null,"phones":[],"emails":[{"label":"Work","value":" Bob@Example.com "}],"addresses":[],)"
            R"("other":[]})");
  const Answer unknown = invoke("get_contact_detail", udid_args({{"contactId", 42}}));
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error(), "Query returned no rows");

  const Answer picture = invoke("get_contact_avatar", udid_args({{"contactId", 1}}));
  ASSERT_TRUE(picture.ok);
  EXPECT_TRUE(picture.value.get<std::string>().starts_with("data:image/png;base64,"));
  // A contact without a picture is a successful answer of null, unlike the unknown contact above,
  // which is an error.
  const Answer none = invoke("get_contact_avatar", udid_args({{"contactId", 3}}));
  ASSERT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());
}

TEST_F(MessageCommands, ArgumentErrors) {
  write_phone_backup(sandbox, SmsGeneration::ios18);
  // Paired by position with the errors below, so a call and its error must be added at the same
  // place in both lists. The loop runs over the calls, and one without an error would read past
  // the end of the other list.
  const std::pair<std::string, Json> calls[] = {
      {"list_chats", Json::object()},
      {"list_messages", udid_args()},
      {"list_messages", udid_args({{"chatId", "2"}})},
      {"list_messages", udid_args({{"chatId", 2}, {"newest", "300"}})},
      {"list_messages", udid_args({{"chatId", 2}, {"newest", 0}})},
      {"list_messages", udid_args({{"chatId", 2}, {"newest", -5}})},
      {"list_messages", udid_args({{"chatId", 2}, {"around", 4}})},
      {"list_messages", udid_args({{"chatId", 2}, {"around", 4}, {"count", 0}})},
      {"list_messages", udid_args({{"chatId", 2}, {"around", 4}, {"newest", 10}, {"count", 10}})},
      {"backup_stats", Json{{"udid", 7}}},
      {"read_attachment", udid_args({{"path", nullptr}})},
      {"list_contacts", Json::object()},
      {"get_contact_detail", udid_args({{"contactId", 1.5}})},
      {"get_contact_avatar", Json{{"contactId", 1}}},
  };
  // A missing key, a value of the wrong type and a number out of range have different texts. A
  // null path counts as a wrong type and not as missing, and 1.5 is refused rather than rounded.
  const char* errors[] = {
      "invalid args `udid` for command `list_chats`: command list_chats missing required key udid",
      "invalid args `chatId` for command `list_messages`: command list_messages missing required key chatId",
      "invalid args `chatId` for command `list_messages`: invalid type: string \"2\", expected i64",
      "invalid args `newest` for command `list_messages`: invalid type: string \"300\", expected i64",
      "The number of newest messages must be at least 1.",
      "The number of newest messages must be at least 1.",
      "invalid args `count` for command `list_messages`: command list_messages missing required key count",
      "The number of messages must be at least 1.",
      "Ask for the newest messages or the messages around one, not both.",
      "invalid args `udid` for command `backup_stats`: invalid type: integer `7`, expected a string",
      "invalid args `path` for command `read_attachment`: invalid type: null, expected a string",
      "invalid args `udid` for command `list_contacts`: command list_contacts missing required key udid",
      "invalid args `contactId` for command `get_contact_detail`: invalid type: floating point `1.5`, expected i64",
      "invalid args `udid` for command `get_contact_avatar`: command get_contact_avatar missing required key udid",
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    const Answer answer = invoke(calls[i].first, calls[i].second);
    EXPECT_FALSE(answer.ok) << calls[i].first;
    EXPECT_EQ(answer.error(), errors[i]) << calls[i].first;
  }
  // A phone without a backup must not be reported as a locked one, for which a password would be
  // the answer.
  const Answer no_backup = invoke("list_chats", Json{{"udid", "00008030-0000000000000000"}});
  EXPECT_FALSE(no_backup.ok);
  EXPECT_NE(no_backup.error(), "__VLM_ENCRYPTED_LOCKED__");
}

TEST_F(MessageCommands, LockedUntilUnlockedThenEveryReaderWorks) {
  write_phone_backup(sandbox, SmsGeneration::ios18, Encryption::encrypted);
  // The same calls run twice, before and after unlocking, so their arguments must be valid in both
  // states. Manifest.plist stands in as the attachment because no message list can be read for a
  // path while the backup is locked.
  const std::pair<std::string, Json> readers[] = {
      {"list_chats", udid_args()},
      {"list_messages", udid_args({{"chatId", ann_sms_chat}})},
      {"backup_stats", udid_args()},
      {"read_attachment", udid_args({{"path", (sandbox.live_dir(udid) / "Manifest.plist").string()}})},
      {"list_contacts", udid_args()},
      {"get_contact_detail", udid_args({{"contactId", 1}})},
      {"get_contact_avatar", udid_args({{"contactId", 1}})},
  };
  for (const auto& [name, arguments] : readers) {
    const Answer answer = invoke(name, arguments);
    EXPECT_FALSE(answer.ok) << name;
    // The exact text matters: each reader has to report the locked state by this one marker and
    // not by an error of its own.
    EXPECT_EQ(answer.error(), "__VLM_ENCRYPTED_LOCKED__") << name;
  }

  // The wrong password is tried first, which also shows that a failed attempt does not spoil the
  // right one after it.
  const Answer wrong = invoke("unlock_backup", udid_args({{"password", "wrong"}}));
  EXPECT_FALSE(wrong.ok);
  const Answer unlocked = invoke("unlock_backup", udid_args({{"password", std::string(password)}}));
  ASSERT_TRUE(unlocked.ok) << unlocked.value.dump();

  for (const auto& [name, arguments] : readers) {
    const Answer answer = invoke(name, arguments);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.value.dump();
  }
  const Answer messages = invoke("list_messages", udid_args({{"chatId", ann_sms_chat}}));
  ASSERT_TRUE(messages.ok);
  const Json path = messages.value[1]["attachments"][0]["path"];
  ASSERT_TRUE(path.is_string());
  const Answer image = invoke("read_attachment", udid_args({{"path", path}}));
  ASSERT_TRUE(image.ok) << image.value.dump();
  const Bytes jpeg = jpeg_bytes();
  // The bytes equal the original picture, so the path listed for an encrypted backup leads to
  // decrypted content.
  EXPECT_EQ(image.value, "data:image/jpeg;base64," + util::base64_encode(std::span<const unsigned char>(jpeg)));
  const Answer contacts = invoke("list_contacts", udid_args());
  EXPECT_EQ(contacts.value.size(), 3u);
}

}  // namespace
}  // namespace vlm::messages
