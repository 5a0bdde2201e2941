// The model client against the stand-in streaming service: the exact requests of both protocols,
// how stream lines and error replies are read, transport failures and stopping a stale request.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <numeric>
#include <thread>
#include <utility>

#include "ai/model_client.hpp"
#include "stand-ins/http_wire.hpp"
#include "stand-ins/model_server.hpp"
#include "util/json.hpp"

namespace vlm::ai {
namespace {

using vlm::testing::anthropic_delta;
using vlm::testing::chat_delta;
using vlm::testing::done_line;
using vlm::testing::ModelReply;
using vlm::testing::ModelRequest;
using vlm::testing::ModelServer;
using vlm::testing::unused_loopback_port;

using Result = std::expected<std::string, ModelCallError>;
using Pieces = std::vector<std::string>;

Result failed(std::string code) { return std::unexpected(ModelCallError::failed(std::move(code))); }
const Result too_long = std::unexpected(ModelCallError{ModelCallError::Kind::context_too_long, {}});
const Result cancelled = std::unexpected(ModelCallError{ModelCallError::Kind::cancelled, {}});

ModelReply stream_of(Pieces pieces) {
  ModelReply reply;
  reply.pieces = std::move(pieces);
  return reply;
}

class ModelClient : public ::testing::Test {
 protected:
  AiEngineCfg engine(const std::string& provider = "anthropic", const std::string& suffix = "/ai") const {
    return {"cloud", provider, server.origin() + suffix, "claude-haiku-4-5"};
  }

  Result call(const AiEngineCfg& engine, const std::string& prompt = "Hi", const std::string& mode = "brief",
              const std::string& credential = "sk-test-key", const ModelClientLimits& limits = {}) {
    deltas.clear();
    return stream_model_reply(
        engine, credential, counter, 7, prompt, mode,
        [this](std::string_view piece) {
          deltas.emplace_back(piece);
          if (after_delta) after_delta();
        },
        limits);
  }

  Result reply_to(ModelReply reply, const std::string& provider = "anthropic") {
    server.script([reply](const ModelRequest&) { return reply; });
    return call(engine(provider));
  }

  std::shared_ptr<std::atomic<std::uint64_t>> counter = std::make_shared<std::atomic<std::uint64_t>>(7);
  ModelServer server;
  Pieces deltas;
  std::function<void()> after_delta;  // on the calling thread, after each piece is kept
};

TEST_F(ModelClient, InstructionsAndSystemPrompt) {
  EXPECT_EQ(mode_instruction("notes").size(), 202u);
  EXPECT_EQ(mode_instruction("brief").size(), 324u);
  EXPECT_EQ(mode_instruction("brief-long").size(), 415u);
  EXPECT_EQ(mode_instruction("other"), "");
  EXPECT_EQ(system_prompt.size(), 490u);
  for (const char* mode : {"notes", "brief", "brief-long"}) EXPECT_TRUE(mode_instruction(mode).starts_with("\n\n"));
  EXPECT_TRUE(mode_instruction("notes").starts_with("\n\nReply ONLY with bullet lines starting with \"- \""));
  EXPECT_TRUE(mode_instruction("brief").ends_with("Keep the whole reply under 350 words. No headings, no preamble."));
  EXPECT_TRUE(mode_instruction("brief-long").starts_with("\n\nThis is a long conversation, so cover its full span."));
}

TEST_F(ModelClient, AnthropicRequestByteForByte) {
  server.script([](const ModelRequest&) { return stream_of({anthropic_delta("ok"), done_line}); });
  // Trailing slashes of the base are dropped.
  ASSERT_EQ(call(engine("anthropic", "/ai//"), "Say \"hi\"\n", "unknown-mode"), Result("ok"));
  ASSERT_EQ(call(engine(), "Notes please", "notes"), Result("ok"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& first = requests[0];
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/ai/v1/messages");
  EXPECT_EQ(first.header("x-api-key"), "sk-test-key");
  EXPECT_EQ(first.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_EQ(first.header("authorization"), std::nullopt);
  EXPECT_EQ(first.body,
            "{\"max_tokens\":1024,\"messages\":[{\"content\":\"Say \\\"hi\\\"\\n\",\"role\":\"user\"}],"
            "\"model\":\"claude-haiku-4-5\",\"stream\":true,\"system\":\"" +
                std::string(system_prompt) + "\"}");
  EXPECT_EQ(requests[1].path, "/ai/v1/messages");
  auto body = util::parse_json(requests[1].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["messages"][0]["content"], "Notes please" + std::string(mode_instruction("notes")));
}

TEST_F(ModelClient, ChatCompletionsRequestByteForByte) {
  server.script([](const ModelRequest&) { return stream_of({chat_delta("o"), chat_delta("k"), done_line}); });
  ASSERT_EQ(call(engine("openai", "/base"), "Hi", "none"), Result("ok"));
  EXPECT_EQ(deltas, (Pieces{"o", "k"}));
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.path, "/base/v1/chat/completions");
  EXPECT_EQ(request.header("authorization"), "Bearer sk-test-key");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("x-api-key"), std::nullopt);
  EXPECT_EQ(request.header("anthropic-version"), std::nullopt);
  EXPECT_EQ(request.body, "{\"messages\":[{\"content\":\"" + std::string(system_prompt) +
                              "\",\"role\":\"system\"},{\"content\":\"Hi\",\"role\":\"user\"}],\"model\":\"claude-"
                              "haiku-4-5\",\"stream\":true}");
}

TEST_F(ModelClient, StreamLines) {
  const std::string text_a = anthropic_delta("a");
  const std::string long_text(100'000, 'x');
  struct Case {
    const char* name;
    Pieces pieces;
    Result result;
    Pieces forwarded;
  };
  const Case cases[] = {
      {"done without spaces", {text_a, "data:[DONE]\n", anthropic_delta("b")}, Result("a"), {"a"}},
      {"done with spaces", {text_a, "data:   [DONE]  \r\n", anthropic_delta("b")}, Result("a"), {"a"}},
      {"upper-case DATA: ignored", {"DATA: {\"delta\":{\"text\":\"no\"}}\n", text_a}, Result("a"), {"a"}},
      {"empty data, event and blank lines ignored",
       {"data:\n", "event: ping\n", "\n", "\r\n", text_a, done_line},
       Result("a"),
       {"a"}},
      {"empty text not forwarded", {anthropic_delta(""), text_a}, Result("a"), {"a"}},
      {"invalid JSON ignored", {"data: {nope\n", text_a}, Result("a"), {"a"}},
      {"other JSON ignored", {"data: [1,2]\n", "data: {\"delta\":{\"text\":5}}\n", text_a}, Result("a"), {"a"}},
      {"error event after text",
       {text_a, "data: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n",
        anthropic_delta("b")},
       failed("provider:Overloaded"),
       {"a"}},
      {"error event without a message", {"data: {\"type\":\"error\"}\n"}, failed("cloudFailed"), {}},
      {"end without the marker", {text_a, anthropic_delta("b")}, Result("ab"), {"a", "b"}},
      {"end without any text", {"event: ping\n", "data: {}\n"}, failed("cloudFailed"), {}},
      {"a line over several chunks", {"data: {\"delta\":{\"te", "xt\":\"split\"}", "}\n"}, Result("split"), {"split"}},
      {"a last line without its line feed", {text_a, "data: {\"delta\":{\"text\":\"z\"}}"}, Result("az"), {"a", "z"}},
      {"a line far over 8 KiB", {anthropic_delta(long_text)}, Result(long_text), {long_text}},
      {"a line that is not UTF-8",
       {text_a, "data: {\"delta\":{\"text\":\"\xff\"}}\n", anthropic_delta("b")},
       failed("cloudFailed"),
       {"a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_to(stream_of(c.pieces)), c.result) << c.name;
    EXPECT_EQ(deltas, c.forwarded) << c.name;
  }
  // The chat-completions protocol reads its own path.
  EXPECT_EQ(reply_to(stream_of({chat_delta("c"), text_a, done_line}), "other"), Result("c"));
}

TEST_F(ModelClient, ErrorStatuses) {
  struct Case {
    int status;
    std::string body;
    Result result;
  };
  const Case cases[] = {
      {400, "{\"error\":{\"message\":\"Prompt is Too Long\"}}", too_long},
      {429, "over the maximum rate", too_long},
      {413, "CONTEXT window", too_long},
      {500, "{\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"Boom\"}}", failed("provider:Boom")},
      {401, "{\"error\":{\"message\":\"bad key\"}}", failed("provider:bad key")},
      {403, "", failed("cloudAuth")},
      {401, "nope", failed("cloudAuth")},
      {429, "", failed("cloudRateLimited")},
      {404, "<html>not here</html>", failed("cloudFailed")},
      {500, "{\"error\":{\"message\":5}}", failed("cloudFailed")},
  };
  for (const auto& c : cases) {
    ModelReply reply;
    reply.status = c.status;
    reply.reason = "Status";
    reply.chunked = false;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.pieces = {c.body};
    EXPECT_EQ(reply_to(reply), c.result) << c.status << " " << c.body;
    EXPECT_TRUE(deltas.empty());
  }
}

TEST_F(ModelClient, TransportFailures) {
  // A port nobody listens on.
  const AiEngineCfg closed{"cloud", "anthropic", "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/ai",
                           "m"};
  EXPECT_EQ(call(closed), failed("cloudUnreachable"));

  // A body that breaks off is not a whole reply, though what came stays forwarded.
  ModelReply broken = stream_of({anthropic_delta("one "), anthropic_delta("two")});
  broken.break_off = true;
  EXPECT_EQ(reply_to(broken), failed("cloudFailed"));
  EXPECT_EQ(deltas, (Pieces{"one ", "two"}));
  broken.chunked = false;
  EXPECT_EQ(reply_to(broken), failed("cloudFailed"));
  EXPECT_EQ(deltas, (Pieces{"one ", "two"}));

  // A redirect is not followed: the credential never reaches the other host.
  ModelServer elsewhere;
  elsewhere.script([](const ModelRequest&) { return stream_of({anthropic_delta("moved"), done_line}); });
  ModelReply redirect;
  redirect.status = 307;
  redirect.reason = "Temporary Redirect";
  redirect.chunked = false;
  redirect.headers = {{"Location", elsewhere.origin() + "/ai/v1/messages"}};
  EXPECT_EQ(reply_to(redirect), failed("cloudFailed"));
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(ModelClient, NothingSentWithoutCredentialOrWhenStale) {
  server.script([](const ModelRequest&) { return stream_of({anthropic_delta("x")}); });
  EXPECT_EQ(call(engine(), "Hi", "brief", ""), failed("cloudAuth"));
  counter->store(8);
  EXPECT_EQ(call(engine()), cancelled);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ModelClient, StaleRequestStopsAtOnce) {
  // A line arrives after the run went stale.
  server.script([this](const ModelRequest&) {
    ModelReply reply = stream_of({anthropic_delta("a"), anthropic_delta("b"), done_line});
    reply.hold_at = 1;
    return reply;
  });
  std::promise<void> first_piece;
  after_delta = [&first_piece, told = false]() mutable {
    if (!std::exchange(told, true)) first_piece.set_value();
  };
  std::thread bump([this, kept = first_piece.get_future()] {
    kept.wait();  // the line before the hold has reached the caller
    counter->store(8);
    server.release();
  });
  EXPECT_EQ(call(engine()), cancelled);
  bump.join();
  EXPECT_EQ(deltas, (Pieces{"a"}));

  // A silent stream: the transfer's own check notices, without any line arriving.
  counter->store(7);
  ModelServer silent;
  silent.script([](const ModelRequest&) {
    ModelReply reply = stream_of({anthropic_delta("a")});
    reply.hold_at = 0;
    return reply;
  });
  std::thread cancel([this, &silent] {
    silent.wait_for_requests(1);
    counter->store(9);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call({"cloud", "anthropic", silent.origin(), "m"}), cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  cancel.join();
}

// The peak resident memory of this process so far, in bytes.
std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A service that never ends its line, or its stream: the client stops near its caps with
// "cloudFailed", and what it kept stays within them.
TEST_F(ModelClient, EndlessLinesAndStreamsStopAtTheCaps) {
  const ModelClientLimits defaults;
  ModelClientLimits short_stream;
  short_stream.max_stream_bytes = std::size_t{16} << 20;
  struct Case {
    const char* name;
    Pieces pieces;
    std::string endless;
    ModelClientLimits limits;
    std::size_t cap;  // what the client may have been sent, before the buffers on the way
  };
  const std::string text_event = anthropic_delta(std::string(4000, 'y'));
  const Case cases[] = {
      {"one line without a line feed",
       {text_event, "data: {\"delta\":{\"text\":\""},
       std::string(std::size_t{64} << 10, 'x'),
       defaults,
       defaults.max_line_bytes},
      {"text without end", {}, repeated(text_event, 16), defaults, defaults.max_reply_bytes / 4000 * text_event.size()},
      {"events without text, without end",
       {},
       repeated("event: ping\n\n", 5000),
       short_stream,
       short_stream.max_stream_bytes},
  };
  // Loopback socket buffers hold a few MiB more than the client has read.
  constexpr std::size_t in_flight = std::size_t{32} << 20;
  const std::size_t peak_before = peak_resident_bytes();
  for (const auto& c : cases) {
    ModelReply reply = stream_of(c.pieces);
    reply.endless = c.endless;
    server.script([reply](const ModelRequest&) { return reply; });
    EXPECT_EQ(call(engine(), "Hi", "brief", "sk-test-key", c.limits), failed("cloudFailed")) << c.name;
    const std::size_t sent = server.endless_bytes_sent();
    EXPECT_LT(sent, c.cap + in_flight) << c.name;
    const std::size_t forwarded =
        std::accumulate(deltas.begin(), deltas.end(), std::size_t{0},
                        [](std::size_t total, const std::string& piece) { return total + piece.size(); });
    EXPECT_LE(forwarded, c.limits.max_reply_bytes) << c.name;
  }
  EXPECT_LT(peak_resident_bytes() - peak_before, std::size_t{256} << 20);
}

TEST_F(ModelClient, AnEndlessErrorBodyIsClassifiedByItsBeginning) {
  ModelReply reply;
  reply.status = 500;
  reply.pieces = {"{\"error\":{\"message\":\"Boom\"}} "};
  reply.endless = std::string(std::size_t{64} << 10, ' ');
  server.script([reply](const ModelRequest&) { return reply; });
  // Its first MiB is kept and 16 MiB are looked through for the context words; then the client
  // answers from what it has.
  EXPECT_EQ(call(engine()), failed("provider:Boom"));
  EXPECT_LT(server.endless_bytes_sent(), std::size_t{64} << 20);
}

// The words that mean context too long count wherever they stand in the first 16 MiB of an error
// body, past the MiB that is kept for the service's message, and split between two reads (the
// stand-in sends each piece as a write of its own).
TEST_F(ModelClient, ContextWordsPastTheKeptMebibyteStillCount) {
  const std::string message = "{\"error\":{\"message\":\"Boom\"}}";
  const std::string spaces(std::size_t{3} << 19, ' ');  // 1.5 MiB
  struct Case {
    const char* name;
    Pieces pieces;
    std::string endless;
    Result expected;
  };
  const Case cases[] = {
      {"after 1.5 MiB", {message, spaces, " Prompt is TOO LONG"}, "", too_long},
      {"context split between two reads", {message + spaces + " the conte", "xt window is full"}, "", too_long},
      {"a word split between two reads", {message + spaces + " too l", "ong"}, "", too_long},
      {"after 1.5 MiB of an endless body", {message, spaces, " context"}, std::string(4096, ' '), too_long},
      {"none of the words", {message, spaces, " no such thing"}, "", failed("provider:Boom")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelReply reply;
    reply.status = 400;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.pieces = c.pieces;
    reply.endless = c.endless;
    server.script([reply](const ModelRequest&) { return reply; });
    EXPECT_EQ(call(engine()), c.expected);
  }
}

TEST_F(ModelClient, SilentStreamEndsAfterTheLimit) {
  server.script([](const ModelRequest&) {
    ModelReply reply = stream_of({anthropic_delta("a"), done_line});
    reply.hold_at = 1;
    return reply;
  });
  ModelClientLimits limits;
  limits.silence_limit = std::chrono::seconds(1);
  EXPECT_EQ(call(engine(), "Hi", "brief", "k", limits), failed("cloudFailed"));
  EXPECT_EQ(deltas, (Pieces{"a"}));
}

}  // namespace
}  // namespace vlm::ai
