// The summary commands through the real dispatcher and runtime on a headless host, against
// generated backups and the stand-in model service: the events of whole runs, cancelling and
// replacing a run, locked backups, the credential file, the estimate and the engine status. One
// run also goes through vlm-invoke, as event lines.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "ai/model_client.hpp"
#include "ai_test_support.hpp"
#include "app/dispatcher.hpp"
#include "messages_test_support.hpp"
#include "stand-ins/model_server.hpp"
#include "support/headless_host.hpp"
#include "support/invoke_session.hpp"
#include "support/waits.hpp"
#include "util/json.hpp"

namespace vlm::ai {
namespace {

namespace fs = std::filesystem;
using messages::testing::Sandbox;
using vlm::testing::anthropic_delta;
using vlm::testing::done_line;
using vlm::testing::ModelReply;
using vlm::testing::ModelRequest;
using vlm::testing::ModelServer;
using vlm::testing::ScopedEnv;
using Lines = std::vector<std::string>;

constexpr const char* secret = "sk-ant-secret-0123456789";
constexpr const char* ann = "+15551230001";
constexpr const char* bob = "bob@example.com";
constexpr const char* locked_udid = "00008030-00000000000LOCKED";
constexpr const char* plain_udid = std::string_view(messages::testing::udid).data();
constexpr const char* no_book_udid = "00008030-0000000000NOBOOK";

// Seconds since 2001 of Tue 5 Mar 2024 15:07 UTC.
constexpr std::int64_t at_1507 = 1709651220 - fixtures::apple_epoch_unix_seconds;
constexpr std::int64_t ms_of(std::int64_t seconds) { return (seconds + fixtures::apple_epoch_unix_seconds) * 1000; }

enum Chat : std::int64_t { ann_chat = 1, reactions_chat = 2, long_chat = 3, empty_chat = 4 };

fixtures::SmsMessage message(std::int64_t id, std::int64_t chat, std::optional<std::string> handle,
                             std::optional<std::string> text, std::int64_t date) {
  fixtures::SmsMessage m;
  m.id = id;
  m.text = std::move(text);
  m.handle = std::move(handle);
  m.date = date;
  m.chats = {chat};
  return m;
}

// Ann's chat: a reaction a minute before everything else, two messages, an undated one and an
// emoji; Bob's chat holds only a reaction; Carol's chat is longer than one part.
fixtures::SmsDbDescription conversations() {
  fixtures::SmsDbDescription d;
  d.chats = {fixtures::SmsChat{.id = ann_chat, .participants = {ann}},
             fixtures::SmsChat{.id = reactions_chat, .participants = {bob}},
             fixtures::SmsChat{.id = long_chat, .participants = {"+447700900123"}},
             fixtures::SmsChat{.id = empty_chat, .participants = {"+15550009999"}}};
  auto liked = message(1, ann_chat, ann, "Liked \u201cYes\u201d", at_1507 - 60);
  liked.associated_type = 2001;
  liked.associated_guid = "p:0/guid-3";
  auto mine = message(3, ann_chat, ann, "Yes", at_1507 + 60);
  mine.is_from_me = true;
  mine.guid = "guid-3";
  auto undated = message(4, ann_chat, ann, "No date", 0);
  undated.stored_date = 0;
  auto bob_liked = message(6, reactions_chat, bob, "Liked \u201cx\u201d", at_1507);
  bob_liked.associated_type = 2001;
  bob_liked.associated_guid = "p:0/guid-none";
  d.messages = {liked,   message(2, ann_chat, ann, "Dinner at 7?", at_1507),     mine,
                undated, message(5, ann_chat, ann, "\U0001F389", at_1507 + 120), bob_liked};
  for (int i = 0; i < 3; ++i) {
    d.messages.push_back(message(10 + i, long_chat, "+447700900123", std::string(100'000, 'a' + i), at_1507 + i));
  }
  return d;
}

fixtures::AddressBookDescription ann_card() {
  fixtures::AddressBookDescription d;
  fixtures::ContactPerson person{.id = 1, .first = "Ann", .last = "Lee"};
  person.values = {fixtures::phone("(555) 123-0001")};
  d.people = {person};
  return d;
}

ModelReply text_reply(std::vector<std::string> pieces) {
  ModelReply reply;
  for (auto& piece : pieces) reply.pieces.push_back(anthropic_delta(piece));
  reply.pieces.push_back(done_line);
  return reply;
}

std::string event(std::int64_t chat, const std::string& field, const Json& value,
                  const std::string& udid = plain_udid) {
  Json payload = Json::object();
  payload["udid"] = udid;
  payload["chat_id"] = chat;
  payload[field] = value;
  return util::to_compact_json(payload);
}

struct Answer {
  bool ok = false;
  Json value;
};

class SummaryCommands : public ::testing::Test {
 protected:
  SummaryCommands() {
    write_backup(plain_udid, false, Book::readable);
    write_credential(secret);
  }

  enum class Book { readable, unreadable };
  void write_backup(const std::string& udid, bool encrypted, Book book) {
    fixtures::BackupBuilder builder;
    builder.udid(udid).seed(7);
    if (encrypted) builder.encrypted("pw");
    if (auto added = fixtures::add_messages(builder, conversations()); !added) FAIL() << added.error();
    if (book == Book::readable) {
      if (auto added = fixtures::add_contacts(builder, ann_card()); !added) FAIL() << added.error();
    } else {
      builder.add_address_book(vlm::testing::bytes_of("this is not a database, only some bytes of text"));
    }
    if (auto written = builder.write(sandbox.live_dir(udid)); !written) FAIL() << written.error();
  }

  fs::path credential_file() const { return sandbox.config_dir() / "com.velmarinth.app" / "ai-credential"; }
  void write_credential(const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(credential_file().parent_path());
    std::ofstream(credential_file(), std::ios::binary | std::ios::trunc) << text << "\n";
    fs::permissions(credential_file(), perms);
  }

  Answer invoke(const std::string& name, Json arguments) {
    auto promise = std::make_shared<std::promise<host::CommandAnswer>>();
    auto future = promise->get_future();
    host::CommandCall call;
    call.name = name;
    call.arguments = std::move(arguments);
    call.respond = [promise](host::CommandAnswer answer) { promise->set_value(std::move(answer)); };
    EXPECT_TRUE(app::dispatch_command(app.handle, std::move(call))) << name;
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return {};
    }
    const auto answer = future.get();
    answers.push_back(answer.json);
    return {answer.ok, util::parse_json(answer.json).value_or(Json())};
  }

  Answer summarize(std::int64_t chat, Json more = Json::object(), const std::string& udid = plain_udid) {
    more["udid"] = udid;
    more["chatId"] = chat;
    return invoke("summarize_conversation", std::move(more));
  }

  // Every event once the runs have ended: stopping the runtime waits for them.
  Lines finished_events() {
    app.runtime->shutdown();
    return events_so_far();
  }

  // The events of the runs' text, without the marker each run begins with (see RunsBeginWithTheirMarker).
  Lines events_so_far() const {
    Lines payloads;
    for (const auto& payload : all_events()) {
      if (!is_run_marker(payload)) payloads.push_back(payload);
    }
    return payloads;
  }

  Lines all_events() const {
    Lines payloads;
    for (const auto& e : app.host->events()) {
      EXPECT_EQ(e.name, "ai-summary");
      payloads.push_back(e.payload_json);
    }
    return payloads;
  }

  static bool is_run_marker(const std::string& payload) {
    const auto parsed = util::parse_json(payload);
    return parsed && parsed->contains("reset");
  }

  bool wait_for_events(std::size_t count) const {
    return vlm::testing::wait_until([&] { return events_so_far().size() >= count; });
  }

  void expect_no_secret(const std::string& text) const { EXPECT_EQ(text.find(secret), std::string::npos) << text; }

  testing::TimeZone utc{"UTC"};
  Sandbox sandbox;
  ModelServer server;
  ScopedEnv origin{"VELMARINTH_AI_ORIGIN", server.origin()};
  vlm::testing::HeadlessApp app = vlm::testing::HeadlessApp::create();
  Lines answers;
};

TEST_F(SummaryCommands, OnePartRun) {
  server.script([](const ModelRequest&) { return text_reply({"Ann asked ", "about dinner."}); });
  const Answer answer = summarize(ann_chat, {{"fromMs", nullptr}, {"toMs", nullptr}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value, Json(nullptr));
  EXPECT_EQ(finished_events(), (Lines{event(ann_chat, "delta", "Ann asked "), event(ann_chat, "delta", "about dinner."),
                                      event(ann_chat, "done", true)}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/ai/v1/messages");
  EXPECT_EQ(requests[0].header("x-api-key"), secret);
  auto body = util::parse_json(requests[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["model"], "claude-haiku-4-5");
  // The whole conversation, the undated message (listed first) included; the reaction is not counted.
  EXPECT_EQ((*body)["messages"][0]["content"],
            "Context: 4 messages between you and Ann Lee, Mar  5, 2024 \u2013 Mar  5, 2024.\n"
            "Summarize this conversation at a high level.\n\nTranscript:\n"
            "Ann Lee (): No date\n[Tuesday, Mar  5, 2024]\nAnn Lee (03:07 PM): Dinner at 7?\nMe (03:08 PM): Yes\n"
            "Ann Lee (03:09 PM): \U0001F389" +
                std::string(mode_instruction("brief")));
}

TEST_F(SummaryCommands, TwoPartRunAndARangeWithNothingInIt) {
  server.script([](const ModelRequest& request) {
    auto body = util::parse_json(request.body);
    const auto content = (*body)["messages"][0]["content"].get<std::string>();
    if (content.starts_with("This is one part")) return text_reply({"- part"});
    return text_reply({"Long ", "summary."});
  });
  ASSERT_TRUE(summarize(long_chat).ok);
  // A newer run would make this one stale: let it finish first.
  ASSERT_TRUE(wait_for_events(5));
  // Only the reaction is in this minute.
  ASSERT_TRUE(summarize(ann_chat, {{"fromMs", ms_of(at_1507 - 60)}, {"toMs", ms_of(at_1507 - 1)}}).ok);
  EXPECT_EQ(finished_events(),
            (Lines{event(long_chat, "progress", "Summarizing part 1 of 2\u2026"),
                   event(long_chat, "progress", "Summarizing part 2 of 2\u2026"), event(long_chat, "delta", "Long "),
                   event(long_chat, "delta", "summary."), event(long_chat, "done", true),
                   event(ann_chat, "delta", "There are no messages to summarize."), event(ann_chat, "done", true)}));
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(SummaryCommands, ReactionsOnlyMakeNoRequest) {
  ASSERT_TRUE(summarize(reactions_chat).ok);
  EXPECT_EQ(finished_events(), (Lines{event(reactions_chat, "delta", "There are no messages to summarize."),
                                      event(reactions_chat, "done", true)}));
  EXPECT_TRUE(server.requests().empty());
}

// The page drops a conversation's events until its start is answered (they can only be an older
// run's), so the answer must be on its way before the run sends anything. The quickest run sends
// its two events at once; an answer that takes its time would let a run started earlier go first.
TEST_F(SummaryCommands, AnswersBeforeTheRunSendsAnything) {
  // Each event notes whether the answer had already been given when it was sent: an order seen
  // where it happens, whatever the threads' timing.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto sent_before_answer = std::make_shared<std::atomic<int>>(0);
  app.host->on_event = [answered, sent_before_answer](const vlm::testing::HeadlessHost::Event&) {
    if (!answered->load()) ++*sent_before_answer;
  };
  auto answer_given = std::make_shared<std::promise<void>>();
  auto given = answer_given->get_future();
  host::CommandCall call;
  call.name = "summarize_conversation";
  Json arguments = Json::object();
  arguments["udid"] = plain_udid;
  arguments["chatId"] = reactions_chat;
  call.arguments = std::move(arguments);
  call.respond = [answered, answer_given](host::CommandAnswer answer) {
    EXPECT_TRUE(answer.ok) << answer.json;
    answered->store(true);
    answer_given->set_value();
  };
  ASSERT_TRUE(app::dispatch_command(app.handle, std::move(call)));
  ASSERT_EQ(given.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(finished_events(), (Lines{event(reactions_chat, "delta", "There are no messages to summarize."),
                                      event(reactions_chat, "done", true)}));
  EXPECT_EQ(sent_before_answer->load(), 0);
}

// Events carry no run id: the page tells a replaced run's queued events from the new run's by the
// reset that each run sends first, before anything else of its own.
TEST_F(SummaryCommands, RunsBeginWithTheirMarker) {
  server.script([](const ModelRequest&) { return text_reply({"Ann asked."}); });
  ASSERT_TRUE(summarize(ann_chat).ok);
  ASSERT_TRUE(wait_for_events(2));
  ASSERT_TRUE(summarize(reactions_chat).ok);
  app.runtime->shutdown();
  EXPECT_EQ(all_events(), (Lines{event(ann_chat, "reset", true), event(ann_chat, "delta", "Ann asked."),
                                 event(ann_chat, "done", true), event(reactions_chat, "reset", true),
                                 event(reactions_chat, "delta", "There are no messages to summarize."),
                                 event(reactions_chat, "done", true)}));
}

TEST_F(SummaryCommands, CancelDuringAPartRequest) {
  server.script([](const ModelRequest&) {
    ModelReply reply = text_reply({"- part"});
    reply.hold_at = 0;
    return reply;
  });
  ASSERT_TRUE(summarize(long_chat).ok);
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(invoke("cancel_ai_summary", Json::object()).value, Json(nullptr));
  // The run lets go of the held request by itself; nothing is released.
  EXPECT_EQ(finished_events(), (Lines{event(long_chat, "progress", "Summarizing part 1 of 2\u2026")}));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(SummaryCommands, ANewerRunReplacesTheOldOneSilently) {
  std::atomic<int> served{0};
  server.script([&served](const ModelRequest&) {
    if (++served == 1) {
      // The whole reply, held open before its end.
      ModelReply reply = text_reply({"First."});
      reply.hold_at = 1;
      return reply;
    }
    return text_reply({"Second."});
  });
  ASSERT_TRUE(summarize(ann_chat).ok);
  ASSERT_TRUE(wait_for_events(1));
  // A locked backup is refused and leaves the running summary alone.
  write_backup(locked_udid, true, Book::readable);
  const Answer locked = summarize(ann_chat, Json::object(), locked_udid);
  EXPECT_FALSE(locked.ok);
  EXPECT_EQ(locked.value, "__VLM_ENCRYPTED_LOCKED__");
  EXPECT_EQ(invoke("estimate_summary", {{"udid", locked_udid}, {"chatId", 1}}).value, "__VLM_ENCRYPTED_LOCKED__");
  EXPECT_EQ(server.requests().size(), 1u);

  ASSERT_TRUE(summarize(ann_chat).ok);
  ASSERT_TRUE(wait_for_events(3));
  server.release();
  EXPECT_EQ(finished_events(), (Lines{event(ann_chat, "delta", "First."), event(ann_chat, "delta", "Second."),
                                      event(ann_chat, "done", true)}));
}

TEST_F(SummaryCommands, Credential) {
  server.script([](const ModelRequest&) {
    ModelReply reply;
    reply.status = 401;
    reply.reason = "Unauthorized";
    reply.chunked = false;
    reply.pieces = {""};
    return reply;
  });
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(summarize(ann_chat).ok);  // the key is sent and refused
  ASSERT_TRUE(wait_for_events(1));
  fs::remove(credential_file());
  ASSERT_TRUE(summarize(ann_chat).ok);  // no file
  ASSERT_TRUE(wait_for_events(2));
  write_credential(secret,
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(summarize(ann_chat).ok);  // 0644
  ASSERT_TRUE(wait_for_events(3));
  fs::rename(credential_file(), sandbox.root() / "elsewhere");
  fs::permissions(sandbox.root() / "elsewhere", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(sandbox.root() / "elsewhere", credential_file());
  ASSERT_TRUE(summarize(ann_chat).ok);  // a link
  const Lines events = finished_events();
  const std::string errors = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(events, (Lines(4, event(ann_chat, "error", "cloudAuth"))));
  EXPECT_EQ(server.requests().size(), 1u);
  const std::string file = credential_file().string();
  EXPECT_NE(errors.find("[ai] no model-service credential: " + file + " does not exist\n"), std::string::npos)
      << errors;
  EXPECT_NE(errors.find("[ai] model-service credential ignored: " + file +
                        " may be read or changed by others (run chmod 600 on it)\n"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("[ai] model-service credential ignored: " + file + " is a symbolic link\n"), std::string::npos)
      << errors;
  expect_no_secret(errors);
  for (const auto& e : events) expect_no_secret(e);
  for (const auto& a : answers) expect_no_secret(a);
}

TEST_F(SummaryCommands, Estimate) {
  write_backup(no_book_udid, false, Book::unreadable);
  const auto chars = [](const Lines& lines) {
    std::uint64_t total = 0;
    for (const auto& line : lines) total += line.size() + 1;
    return total;
  };
  const std::string header = "[Tuesday, Mar  5, 2024]";
  const Json first = ms_of(at_1507 - 60);  // the reaction
  const Json last = ms_of(at_1507 + 120);
  struct Case {
    const char* name;
    std::string udid;
    std::int64_t chat;
    Json range;
    Json expected;
  };
  const Case cases[] = {
      {"whole conversation, undated included",
       plain_udid,
       ann_chat,
       Json::object(),
       {{"messages", 5},
        {"chars", chars({"Ann Lee (): No date", header, "Ann Lee (03:07 PM): Dinner at 7?", "Me (03:08 PM): Yes",
                         "Ann Lee (03:09 PM): \U0001F389"})},
        {"first_ms", first},
        {"last_ms", last}}},
      {"null bounds",
       plain_udid,
       ann_chat,
       {{"fromMs", nullptr}, {"toMs", nullptr}},
       {{"messages", 5}, {"chars", 24 + 33 + 19 + 20 + 25}, {"first_ms", first}, {"last_ms", last}}},
      {"a range excluding everything",
       plain_udid,
       ann_chat,
       {{"fromMs", 1}, {"toMs", 2}},
       {{"messages", 0}, {"chars", 0}, {"first_ms", first}, {"last_ms", last}}},
      {"only a lower bound drops the undated",
       plain_udid,
       ann_chat,
       {{"fromMs", ms_of(at_1507)}},
       {{"messages", 3},
        {"chars",
         chars({header, "Ann Lee (03:07 PM): Dinner at 7?", "Me (03:08 PM): Yes", "Ann Lee (03:09 PM): \U0001F389"})},
        {"first_ms", first},
        {"last_ms", last}}},
      {"inclusive bounds; a four-byte emoji counts four",
       plain_udid,
       ann_chat,
       {{"fromMs", ms_of(at_1507 + 120)}, {"toMs", ms_of(at_1507 + 120)}},
       {{"messages", 1}, {"chars", 24 + 20 + 4 + 1}, {"first_ms", first}, {"last_ms", last}}},
      {"reactions only",
       plain_udid,
       reactions_chat,
       Json::object(),
       {{"messages", 1}, {"chars", 0}, {"first_ms", ms_of(at_1507)}, {"last_ms", ms_of(at_1507)}}},
      {"no messages",
       plain_udid,
       empty_chat,
       Json::object(),
       {{"messages", 0}, {"chars", 0}, {"first_ms", nullptr}, {"last_ms", nullptr}}},
      {"unreadable address book: handles",
       no_book_udid,
       ann_chat,
       {{"toMs", ms_of(at_1507)}},
       {{"messages", 2},
        {"chars", chars({header, "+15551230001 (03:07 PM): Dinner at 7?"})},
        {"first_ms", first},
        {"last_ms", last}}},
  };
  for (const auto& c : cases) {
    Json arguments = c.range;
    arguments["udid"] = c.udid;
    arguments["chatId"] = c.chat;
    const Answer answer = invoke("estimate_summary", arguments);
    EXPECT_TRUE(answer.ok) << c.name << ": " << answer.value.dump();
    EXPECT_EQ(answer.value.dump(), Json(c.expected).dump()) << c.name;
  }
  const Answer bad = invoke("estimate_summary", {{"udid", plain_udid}, {"chatId", "one"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.value.get<std::string>().find("chatId"), std::string::npos) << bad.value.dump();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SummaryCommands, EngineStatusTellsWhetherACredentialIsThere) {
  const std::string fixed =
      R"({"usable":true,"effective":"cloud","provider_label":"Google Gemini","needs_consent":true,)";
  const std::string file = Json(credential_file().string()).dump();
  const auto status = [&] {
    const Answer answer = invoke("ai_engine_status", Json::object());
    EXPECT_TRUE(answer.ok);
    return answer.value.dump();
  };
  EXPECT_EQ(status(), fixed + R"("credential":true,"credential_file":)" + file + "}");
  // Readable by others: not used, so not there as far as the page is concerned.
  fs::permissions(credential_file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_EQ(status(), fixed + R"("credential":false,"credential_file":)" + file + "}");
  fs::remove(credential_file());
  EXPECT_EQ(status(), fixed + R"("credential":false,"credential_file":)" + file + "}");
  // The key itself never appears in the answer.
  write_credential(secret);
  EXPECT_EQ(status().find(secret), std::string::npos);
}

TEST_F(SummaryCommands, EventLinesOfVlmInvoke) {
  server.script([](const ModelRequest&) { return text_reply({"Dinner ", "plans."}); });
  const auto invoked = vlm::testing::invoke_command(
      VLM_INVOKE, "summarize_conversation", {{"udid", std::string(plain_udid)}, {"chatId", 1}},
      {.timeout = std::chrono::seconds(60), .environment = {{"TZ", "UTC"}}});
  ASSERT_TRUE(invoked) << invoked.error().message;
  const auto& run = invoked->exit;
  EXPECT_TRUE(run.success()) << run.standard_error;
  const auto line = [](const std::string& payload) {
    return "{\"event\":\"ai-summary\",\"payload\":" + payload + "}\n";
  };
  // The answer line is printed by the caller as the events go on: only the events' order is fixed.
  std::string output = run.standard_output;
  const std::string answer_line = "{\"ok\":true,\"value\":null}\n";
  const auto answer_at = output.find(answer_line);
  ASSERT_NE(answer_at, std::string::npos) << output;
  output.erase(answer_at, answer_line.size());
  EXPECT_EQ(output, line(event(ann_chat, "reset", true)) + line(event(ann_chat, "delta", "Dinner ")) +
                        line(event(ann_chat, "delta", "plans.")) + line(event(ann_chat, "done", true)));
  expect_no_secret(run.standard_output + run.standard_error);
}

}  // namespace
}  // namespace vlm::ai
