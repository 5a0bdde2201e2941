// The summary run over prepared transcripts: packing, splitting, the request limit, merge passes
// and the final pass against the scripted stand-in service (the real client), and a stale run
// against a fake client that makes it stale just before its reply returns.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <fmt/core.h>

#include "ai/summary_run.hpp"
#include "stand-ins/model_server.hpp"
#include "support/headless_host.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace vlm::ai {
namespace {

using vlm::testing::anthropic_delta;
using vlm::testing::done_line;
using vlm::testing::ModelReply;
using vlm::testing::ModelRequest;
using vlm::testing::ModelServer;
using Lines = std::vector<std::string>;

// Given to each run here and expected word for word at the head of the one-part and final prompts.
constexpr const char* context_line = "Context: 3 messages between you and Ann.";

// The whole text travels in one delta, so a streamed reply built here turns into exactly one delta
// event.
ModelReply text_reply(const std::string& text) {
  ModelReply reply;
  reply.pieces = {anthropic_delta(text), done_line};
  return reply;
}

// An unchunked 400 whose message says the prompt is too long. The run answers it by splitting a
// part; for a merge or the final pass it ends the run with an error.
ModelReply too_long_reply() {
  ModelReply reply;
  reply.status = 400;
  reply.reason = "Bad Request";
  reply.chunked = false;
  reply.pieces = {
      "{\"type\":\"error\",\"error\":{\"type\":\"invalid_request_error\",\"message\":\"prompt is too long\"}}"};
  return reply;
}

// The user text of a recorded request, without the mode's instruction.
std::string content_of(const ModelRequest& request) {
  // A body that doesn't parse gives an empty string, which use_of then sorts under one_part.
  auto body = util::parse_json(request.body);
  if (!body) return {};
  std::string content = (*body)["messages"][0]["content"].get<std::string>();
  // The instruction closes the prompt, so only a suffix is removed; a prompt ending in none of the
  // three comes back whole.
  for (const char* mode : {"notes", "brief-long", "brief"}) {
    const auto instruction = mode_instruction(mode);
    if (content.ends_with(instruction)) return content.substr(0, content.size() - instruction.size());
  }
  return content;
}

enum class Use { part, merge, final_pass, one_part };
// Part and merge prompts are known by how they open, while the final one has the context line in
// front of its wording and must be searched. The openings are tested first, so transcript text in
// a part that happens to quote the final wording can't change the result.
Use use_of(const std::string& content) {
  if (content.starts_with("This is one part")) return Use::part;
  if (content.starts_with("These are notes")) return Use::merge;
  if (content.find("These are chronological notes") != std::string::npos) return Use::final_pass;
  return Use::one_part;
}

// The text a part prompt carries.
std::string part_of(const std::string& content) { return content.substr(content.find("\n\n") + 2); }

// Payloads are compared as whole strings, so key order and spacing here must match what the run
// sends. The text goes through the JSON writer for its quoting.
std::string progress(const std::string& text) {
  return "{\"udid\":\"UDID-1\",\"chat_id\":5,\"progress\":" + util::to_compact_json(Json(text)) + "}";
}
std::string delta(const std::string& text) {
  return "{\"udid\":\"UDID-1\",\"chat_id\":5,\"delta\":" + util::to_compact_json(Json(text)) + "}";
}
// The code is inserted without escaping, so it must hold no quotes or backslashes.
std::string error(const std::string& code) { return "{\"udid\":\"UDID-1\",\"chat_id\":5,\"error\":\"" + code + "\"}"; }
const std::string done = "{\"udid\":\"UDID-1\",\"chat_id\":5,\"done\":true}";

// Each test gets its own app, counter and server. Most of the flow is the same: script the server,
// call run, then check the events the app recorded and the requests the server received.
class SummaryRun : public ::testing::Test {
 protected:
  // The job carries generation 1 and the counter starts at 1, so the run is current; raising the
  // counter to 2 makes it stale. No model function is set here; the stale test sets one in place
  // of the client that talks to the server.
  SummaryJob job() const {
    return {{"cloud", "anthropic", server.origin() + "/ai", "claude-haiku-4-5"},
            "sk-test",
            "UDID-1",
            5,
            counter,
            1,
            app.handle,
            {}};
  }

  // Events are read as soon as the call returns, so the run must have sent its last one by then.
  Lines run(const Lines& lines) {
    summarize_transcript(job(), lines, context_line);
    return events();
  }

  Lines events() const {
    Lines payloads;
    for (const auto& event : app.host->events()) {
      EXPECT_EQ(event.name, "ai-summary");
      payloads.push_back(event.payload_json);
    }
    return payloads;
  }

  // Keeps the order in which requests arrived: index 3 of the part prompts is the fourth part
  // request made.
  std::vector<std::string> contents(Use use) const {
    std::vector<std::string> found;
    for (const auto& request : server.requests()) {
      const auto content = content_of(request);
      if (use_of(content) == use) found.push_back(content);
    }
    return found;
  }

  vlm::testing::HeadlessApp app = vlm::testing::HeadlessApp::create();
  // Shared because the job holds it too.
  std::shared_ptr<std::atomic<std::uint64_t>> counter = std::make_shared<std::atomic<std::uint64_t>>(1);
  ModelServer server;
};

TEST_F(SummaryRun, OnePartIsOneBriefRequest) {
  server.script([](const ModelRequest&) {
    ModelReply reply;
    // Two deltas must come out as two events, neither joined nor held back until the reply ends.
    reply.pieces = {anthropic_delta("Ann and you "), anthropic_delta("made plans."), done_line};
    return reply;
  });
  // A transcript that fits one part announces no progress; the reply itself is the summary.
  EXPECT_EQ(run({"[Tuesday, Mar  5, 2024]", "Ann (03:07 PM): hi", "Me (03:08 PM): hello"}),
            (Lines{delta("Ann and you "), delta("made plans."), done}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(content_of(requests[0]), std::string(context_line) +
                                         "\nSummarize this conversation at a high level.\n\nTranscript:\n"
                                         "[Tuesday, Mar  5, 2024]\nAnn (03:07 PM): hi\nMe (03:08 PM): hello");
  // The shorter instruction belongs to a summary made straight from the transcript; one made from
  // notes gets brief-long.
  EXPECT_TRUE(util::parse_json(requests[0].body)
                  ->at("messages")[0]["content"]
                  .get<std::string>()
                  .ends_with(mode_instruction("brief")));
}

TEST_F(SummaryRun, NoLinesMeansNoRequest) {
  // The notice arrives as an ordinary delta followed by done, so a receiver can show it like a
  // summary.
  EXPECT_EQ(run({}), (Lines{delta("There are no messages to summarize."), done}));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SummaryRun, AnOverBudgetLineIsCutAtACharacterBoundary) {
  server.script([](const ModelRequest&) { return text_reply("short"); });
  std::string line = "x";
  for (int i = 0; i < 115'000; ++i) line += "\u00e9";  // 230,001 bytes; byte 230,000 is inside a character
  // No progress event: the line is shortened to fit one part, not spread over two.
  EXPECT_EQ(run({line}), (Lines{delta("short"), done}));
  const auto sent = contents(Use::one_part);
  ASSERT_EQ(sent.size(), 1u);
  // 12 is the length of the marker with its line feed.
  const std::string transcript = sent[0].substr(sent[0].find("Transcript:\n") + 12);
  // After the x, two-byte characters start at odd offsets, the last at 229,999. A cut at 230,000
  // would keep half of it, so the cut moves back one byte and that character goes.
  EXPECT_EQ(transcript.size(), 229'999u);
  EXPECT_EQ(transcript, line.substr(0, 229'999));
}

TEST_F(SummaryRun, TwoPartsThenTheLongFinalPass) {
  server.script([](const ModelRequest& request) {
    const auto content = content_of(request);
    // Each part gets its own note, so the final prompt shows whether the notes kept the order of
    // the parts.
    if (use_of(content) == Use::part) return text_reply(content.find("first") != std::string::npos ? "- A" : "- B");
    return text_reply("Overview.");
  });
  // 150,006 + 1 + 100,007 bytes make 250,014 when joined, over the 230,000 a part may hold, so
  // each line becomes a part.
  const Lines lines = {"first " + std::string(150'000, 'a'), "second " + std::string(100'000, 'b')};
  EXPECT_EQ(run(lines), (Lines{progress("Summarizing part 1 of 2\u2026"), progress("Summarizing part 2 of 2\u2026"),
                               delta("Overview."), done}));
  EXPECT_EQ(contents(Use::part).size(), 2u);
  // Two notes of three bytes fit the final prompt together, so no merge comes between.
  EXPECT_EQ(contents(Use::merge).size(), 0u);
  EXPECT_EQ(contents(Use::final_pass),
            (Lines{std::string(context_line) +
                   "\nThese are chronological notes from that conversation. Summarize it at a high level.\n\n"
                   "- A\n\n---\n\n- B"}));
  const auto last = server.requests().back();
  EXPECT_TRUE(util::parse_json(last.body)->at("messages")[0]["content"].get<std::string>().ends_with(
      mode_instruction("brief-long")));
}

TEST_F(SummaryRun, TooLongPartsAreSplitAtALineFeed) {
  // Parts over 60,000 bytes are too long, except the first.
  server.script([](const ModelRequest& request) {
    const auto content = content_of(request);
    if (use_of(content) != Use::part) return text_reply("Done.");
    const auto part = part_of(content);
    // The first part is exempt by its letter, which leaves only the second to be split.
    if (part.size() > 60'000 && part[0] != 'A') return too_long_reply();
    return text_reply("- note");
  });
  // With a line feed and one more line this would be 235,000 bytes, so it fills the first part
  // alone.
  Lines lines = {std::string(225'000, 'A')};
  for (int i = 0; i < 20; ++i) lines.push_back(std::string(9'999, 'b'));  // the second part: 199,999 bytes
  // Each split adds one to the total while the number stays, since the left half takes the place
  // of the part that failed. Part 2 of 2 fails and becomes 2 of 3, fails again and becomes 2 of 4;
  // parts 2 and 3 then succeed, and part 4 of 4 splits into 4 and 5 of 5.
  const Lines expected = {progress("Summarizing part 1 of 2\u2026"),
                          progress("Summarizing part 2 of 2\u2026"),
                          progress("Summarizing part 2 of 3\u2026"),
                          progress("Summarizing part 2 of 4\u2026"),
                          progress("Summarizing part 3 of 4\u2026"),
                          progress("Summarizing part 4 of 4\u2026"),
                          progress("Summarizing part 4 of 5\u2026"),
                          progress("Summarizing part 5 of 5\u2026"),
                          delta("Done."),
                          done};
  EXPECT_EQ(run(lines), expected);
  // The sizes in request order also show that a left half is finished, with its own splits, before
  // the right half is sent.
  std::vector<std::size_t> sizes;
  for (const auto& content : contents(Use::part)) sizes.push_back(part_of(content).size());
  // 199,999 → 89,999 + 109,999; 89,999 → 39,999 + 49,999; 109,999 → 49,999 + 59,999: each cut at the
  // last line feed before the middle, and that line feed dropped.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{225'000, 199'999, 89'999, 39'999, 49'999, 109'999, 49'999, 59'999}));
  // The fourth part request is the leftmost piece: four lines of 9,999 bytes and three line feeds,
  // 39,999 in all.
  EXPECT_EQ(part_of(contents(Use::part)[3]), lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n" + lines[4]);
}

TEST_F(SummaryRun, APartWithoutLineFeedsIsSplitAtACharacterBoundary) {
  server.script([](const ModelRequest& request) {
    const auto content = content_of(request);
    if (use_of(content) != Use::part) return text_reply("Done.");
    const auto part = part_of(content);
    if (part.size() > 60'000 && part[0] == 'x') return too_long_reply();
    return text_reply("- note");
  });
  std::string second = "x";
  for (int i = 0; i < 50'000; ++i) second += "\u00e9";  // 100,001 bytes; byte 50,000 is inside a character
  // Together the two lines would take 325,002 bytes, so they start as two parts.
  EXPECT_EQ(run({std::string(225'000, 'A'), second}).back(), done);
  const auto parts = contents(Use::part);
  // The first part, the second one whole, then its two halves.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(part_of(parts[2]), second.substr(0, 49'999));
  // The halves are 49,999 and 50,002 bytes and add up to the whole 100,001: without a line feed at
  // the cut, nothing is dropped.
  EXPECT_EQ(part_of(parts[3]), second.substr(49'999));
}

TEST_F(SummaryRun, FailuresOfPartsMergesAndTheFinalPass) {
  const Lines two_parts = {std::string(200'000, 'a'), std::string(200'000, 'b')};
  struct Case {
    const char* name;
    // Gets the bare part text for a part prompt and the whole content for the others.
    std::function<ModelReply(Use, const std::string& part)> reply;
    std::string last_event;
  };
  // Two such notes and their 7-byte separator take 240,007 bytes, too much for one final prompt,
  // which forces a merge.
  const std::string big_note(120'000, 'n');
  // In the first case the left piece is halved from 200,000 bytes down to 1,562 and then 781. That
  // takes nine requests, far below the limit of 48, so the error is contextTooLong and not the
  // limit's failed.
  const Case cases[] = {
      // Split until a part of at most 1,200 bytes is still too long.
      {"a short part too long", [](Use, const std::string&) { return too_long_reply(); }, error("contextTooLong")},
      {"a part fails with its code",
       [](Use, const std::string&) {
         ModelReply reply = too_long_reply();
         reply.status = 429;
         // With an empty body the code can come only from the status.
         reply.pieces = {""};
         return reply;
       },
       error("cloudRateLimited")},
      {"a merge too long",
       [&](Use use, const std::string&) { return use == Use::part ? text_reply(big_note) : too_long_reply(); },
       error("failed")},
      {"the final pass too long",
       [](Use use, const std::string&) { return use == Use::part ? text_reply("- n") : too_long_reply(); },
       error("contextTooLong")},
  };
  for (const auto& c : cases) {
    server.script([&c](const ModelRequest& request) {
      const auto content = content_of(request);
      const auto use = use_of(content);
      return c.reply(use, use == Use::part ? part_of(content) : content);
    });
    // A new app for each case, so events of an earlier case can't satisfy or spoil these checks.
    vlm::testing::HeadlessApp fresh = vlm::testing::HeadlessApp::create();
    SummaryJob failing = job();
    failing.app = fresh.handle;
    summarize_transcript(failing, two_parts, context_line);
    const auto events = fresh.host->events();
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back().payload_json, c.last_event) << c.name;
    // An error ends the run by itself: done may appear nowhere, not even ahead of it.
    for (const auto& event : events) EXPECT_EQ(event.payload_json.find("\"done\""), std::string::npos) << c.name;
  }
}

TEST_F(SummaryRun, The49thPartRequestIsNotMade) {
  // Everything over 2,000 bytes is too long: splitting would take hundreds of requests.
  server.script([](const ModelRequest& request) {
    const auto content = content_of(request);
    // Halving 200,000 bytes until the pieces fit gives 128 pieces of about 1,562 bytes after 127
    // failed requests, so each part alone would need 255.
    if (use_of(content) == Use::part && part_of(content).size() > 2'000) return too_long_reply();
    return text_reply("- n");
  });
  const auto events = run({std::string(200'000, 'a'), std::string(200'000, 'b')});
  EXPECT_EQ(server.requests().size(), 48u);
  // 48 progress events and the error: the request that is refused isn't announced either.
  ASSERT_EQ(events.size(), 49u);
  EXPECT_EQ(events.back(), error("failed"));
}

TEST_F(SummaryRun, MergePassesBatchFiveAndCarryTheRest) {
  // Six notes of 50,000 bytes are over the budget together: one batch of five and one carried; the
  // merged note and the carried one are still over it, so a second pass merges those two.
  std::atomic<int> merges{0};
  server.script([&merges](const ModelRequest& request) {
    const auto content = content_of(request);
    switch (use_of(content)) {
      case Use::part:
        // Parts a to f answer with notes of the digits 0 to 5, so each note shows which part it
        // came from.
        return text_reply(std::string(50'000, static_cast<char>('0' + part_of(content)[0] - 'a')));
      case Use::merge:
        // The first merge answers with 200,000 bytes; with the carried 50,000 and the separator
        // that is 250,007, still over the budget. The second answer is short, which ends the
        // merging.
        return text_reply(++merges == 1 ? std::string(200'000, 'M') : std::string("- merged"));
      default:
        return text_reply("Summary.");
    }
  });
  Lines lines;
  // Any two of these lines exceed a part, so there are six parts.
  for (char c = 'a'; c < 'g'; ++c) lines.push_back(std::string(200'000, c));
  const auto events = run(lines);
  Lines expected;
  for (int i = 1; i <= 6; ++i) expected.push_back(progress(fmt::format("Summarizing part {} of 6\u2026", i)));
  // One message for each pass, both of which hold a single merge request; the carried note needs
  // none.
  expected.push_back(progress("Combining part summaries\u2026"));
  expected.push_back(progress("Combining part summaries\u2026"));
  expected.push_back(delta("Summary."));
  expected.push_back(done);
  EXPECT_EQ(events, expected);

  const auto merge_prompts = contents(Use::merge);
  ASSERT_EQ(merge_prompts.size(), 2u);
  const std::string intro =
      "These are notes from consecutive parts of one long conversation. Merge them, dropping duplicates and minor "
      "details.\n\n";
  std::string first_batch;
  // Five notes and four separators come to 250,028 bytes: a batch is filled by the number of
  // notes, not by the 230,000-byte part budget.
  for (char c = '0'; c < '5'; ++c) first_batch += (c == '0' ? "" : "\n\n---\n\n") + std::string(50'000, c);
  EXPECT_EQ(merge_prompts[0], intro + first_batch);
  // The merged note stands before the carried one, which keeps the notes chronological.
  EXPECT_EQ(merge_prompts[1], intro + std::string(200'000, 'M') + "\n\n---\n\n" + std::string(50'000, '5'));
  EXPECT_TRUE(contents(Use::final_pass).at(0).ends_with("level.\n\n- merged"));
}

// A client that makes the run stale right before its reply or failure returns, as a newer run
// would: nothing may follow.
TEST_F(SummaryRun, AStaleRunSendsNothingMore) {
  struct Case {
    const char* name;
    Lines lines;
    // What the fake client returns once the run is already stale.
    std::expected<std::string, ModelCallError> outcome;
  };
  const Case cases[] = {
      {"one part, reply", {"Ann (03:07 PM): hi"}, std::string("Summary.")},
      {"one part, failure", {"Ann (03:07 PM): hi"}, std::unexpected(ModelCallError::failed("cloudFailed"))},
      {"one part, too long",
       {"Ann (03:07 PM): hi"},
       std::unexpected(ModelCallError{ModelCallError::Kind::context_too_long, {}})},
      {"parts, failure",
       {std::string(200'000, 'a'), std::string(200'000, 'b')},
       std::unexpected(ModelCallError::failed("provider:Overloaded"))},
      {"parts, too long",
       {std::string(200'000, 'a'), std::string(200'000, 'b')},
       std::unexpected(ModelCallError{ModelCallError::Kind::context_too_long, {}})},
  };
  for (const auto& c : cases) {
    vlm::testing::HeadlessApp fresh = vlm::testing::HeadlessApp::create();
    SummaryJob stale = job();
    stale.app = fresh.handle;
    // Each case raises the shared counter, so without this reset the next job would be stale from
    // its start.
    counter->store(1);
    stale.model = [&](const AiEngineCfg&, std::string_view, const GenerationCounter&, std::uint64_t, std::string_view,
                      std::string_view, const std::function<void(std::string_view)>& on_delta) {
      // Calling an empty std::function throws, so the piece is sent only when the caller asked for
      // deltas.
      if (on_delta) on_delta("piece");
      // Raised after the piece and before the return: the piece belongs to a current run, the
      // outcome to a stale one.
      counter->fetch_add(1);
      return c.outcome;
    };
    summarize_transcript(stale, c.lines, context_line);
    Lines after;
    for (const auto& event : fresh.host->events()) after.push_back(event.payload_json);
    const bool streamed = c.lines.size() == 1;
    // Only what was sent before the change remains: no error, no done, no second part and no
    // split.
    EXPECT_EQ(after, streamed ? Lines{delta("piece")} : Lines{progress("Summarizing part 1 of 2\u2026")}) << c.name;
  }
}

}  // namespace
}  // namespace vlm::ai
