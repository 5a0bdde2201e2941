// fetch_link_preview end to end: vlm-invoke runs it through the real dispatcher in a child process,
// and the test build's one exempt address lets it reach the stand-in web server.

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "stand-ins/loopback_server.hpp"
#include "util/json.hpp"

namespace vlm::ai {
namespace {

using testing::StandInResponse;

// One vlm-invoke run of the requests, one per line; the answers' envelopes in order.
std::vector<std::string> invoke(const std::vector<std::string>& urls, std::optional<std::string> allow) {
  std::string script =
      "for url in \"$@\"; do printf '{\"cmd\":\"fetch_link_preview\",\"args\":{\"url\":\"%s\"}}\\n' "
      "\"$url\"; done | \"" VLM_INVOKE "\"";
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), urls.begin(), urls.end());
  platform::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  if (allow) options.environment = {{"VELMARINTH_LINK_PREVIEW_ALLOW", *allow}};
  auto exit = platform::run_process(argv, options);
  EXPECT_TRUE(exit && exit->success()) << (exit ? exit->standard_error : exit.error().message);
  std::vector<std::string> lines;
  if (!exit) return lines;
  std::string_view out = exit->standard_output;
  while (!out.empty()) {
    const auto end = out.find('\n');
    lines.emplace_back(out.substr(0, end));
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return lines;
}

TEST(LinkPreviewCommand, AnswersThroughTheDispatcher) {
  testing::UpdateServer server;
  StandInResponse page = StandInResponse::body(
      R"(<head><title>Stand-in &amp; page</title><meta property="og:image" content="/i.png"></head>)");
  page.headers = {{"Content-Type", "text/html"}};
  server.serve("/page", page);
  // A PNG header of 16 by 16 pixels, as far as the picture checks read.
  const std::string png("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x10\0\0\0\x10\x08\x02\0\0\0", 29);
  StandInResponse picture = StandInResponse::body(png);
  picture.headers = {{"Content-Type", "image/png"}};
  server.serve("/i.png", picture);
  // A picture inside the network is never fetched, nor handed to the page to fetch.
  StandInResponse inside = StandInResponse::body(
      R"(<title>Inside</title><meta property="og:image" content="http://[64:ff9b::c0a8:101]/p.png">)");
  inside.headers = {{"Content-Type", "text/html"}};
  server.serve("/inside", inside);
  // A PNG that declares 20000 by 20000 pixels in 33 bytes: the page gets no picture, not its bytes.
  std::string huge = png;
  huge.replace(16, 8, std::string("\0\0\x4E\x20\0\0\x4E\x20", 8));
  StandInResponse huge_picture = StandInResponse::body(huge);
  huge_picture.headers = {{"Content-Type", "image/png"}};
  server.serve("/huge.png", huge_picture);
  StandInResponse huge_page =
      StandInResponse::body(R"(<title>Huge</title><meta property="og:image" content="/huge.png">)");
  huge_page.headers = {{"Content-Type", "text/html"}};
  server.serve("/huge", huge_page);
  StandInResponse moved = StandInResponse::body("", 302, "Found");
  const std::uint16_t other_port = server.port() == 65535 ? 65534 : server.port() + 1;
  moved.headers = {{"Location", "http://127.0.0.1:" + std::to_string(other_port) + "/page"}};
  server.serve("/away", moved);

  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const auto answers = invoke({base + "/page", base + "/away", "http://127.0.0.1:" + std::to_string(other_port) + "/",
                               base + "/inside", base + "/huge"},
                              "127.0.0.1:" + std::to_string(server.port()));
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[4], R"({"ok":true,"value":{"url":")" + base + R"(/huge","title":"Huge",)" +
                            R"("description":null,"image_url":null,"site_name":"127.0.0.1"}})");
  EXPECT_EQ(answers[0],
            R"({"ok":true,"value":{"url":")" + base + R"(/page","title":"Stand-in & page",)" +
                R"("description":null,"image_url":"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAAA=",)" +
                R"("site_name":"127.0.0.1"}})");
  EXPECT_EQ(answers[3], R"({"ok":true,"value":{"url":")" + base + R"(/inside","title":"Inside",)" +
                            R"("description":null,"image_url":null,"site_name":"127.0.0.1"}})");
  EXPECT_EQ(answers[1], R"x({"ok":false,"error":"error following redirect for url ()x" + base + R"x(/away)"})x");
  const std::string refused =
      R"({"ok":false,"error":"Refusing to fetch a link that points to a private or local address"})";
  EXPECT_EQ(answers[2], refused);

  const auto requests = server.requests().size();
  const auto without = invoke({base + "/page"}, std::nullopt);
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0], refused);
  EXPECT_EQ(server.requests().size(), requests) << "refused links are never requested";
}

}  // namespace
}  // namespace vlm::ai
