// The HTTP client against a server on 127.0.0.1 that sends fixed bytes, for the shapes of response
// that the stand-ins never write.

#include "util/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stand-ins/raw_response_server.hpp"

namespace vlm::util {
namespace {

using namespace std::chrono_literals;
using vlm::testing::RawResponseServer;

// libcurl takes a head that the connection's end cuts short as a whole response, and ends a head at
// any line that begins with CR; the redirect policy is asked about each all the same, so that it
// alone decides about redirects.
TEST(HttpRedirectPolicy, IsAskedAboutARedirectHoweverItsHeadEnds) {
  const std::string head = "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n";
  struct Case {
    std::string response;
    RedirectDecision::Action action;
  };
  const Case cases[] = {
      {head + "Content-Length: 0\r\n\r\n", RedirectDecision::Action::fail},
      {head + "Content-Length: 0\r\n", RedirectDecision::Action::fail},
      {head + "\rX\nthe body", RedirectDecision::Action::fail},
      {head + "Content-Length: 0\r\n\r\n", RedirectDecision::Action::follow},
      {head + "Content-Length: 0\r\n", RedirectDecision::Action::follow},
      {head + "\rX\nthe body", RedirectDecision::Action::follow},
  };
  for (const auto& [response, action] : cases) {
    SCOPED_TRACE(::testing::Message() << response.size() << " bytes, action " << static_cast<int>(action));
    RawResponseServer server({response, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"});
    HttpRequest request;
    request.url = server.url("/first");
    request.total_timeout = 10s;
    request.proxy = ProxyUse::none;
    request.redirects = Redirects::by_policy;
    std::vector<std::string> asked;
    request.redirect_policy = [&](const std::string& target, const std::vector<std::string>&) {
      asked.push_back(target);
      return RedirectDecision{action, std::nullopt, "refused"};
    };
    const auto fetched = http_fetch(request, 1024);
    EXPECT_EQ(asked, std::vector<std::string>{server.url("/elsewhere")});
    if (action == RedirectDecision::Action::fail) {
      EXPECT_EQ(fetched ? "a response" : fetched.error(), "refused");
    } else {
      ASSERT_TRUE(fetched) << fetched.error();
      EXPECT_EQ(fetched->head.status, 200);
      EXPECT_EQ(fetched->body, "done");
    }
  }
}

// The fields are the final response's: a folded line continues the field before it, so no text
// inside a value can pass for a field of its own, and a field line that begins as a status line
// does not start another response.
TEST(HttpResponseHead, TheFieldsAreTheFinalResponsesLines) {
  RawResponseServer server(
      {"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
       "HTTP/1.1 200 OK\r\nX-Note: a\r\n  b \r\n\tLocation: /x\r\nHTTP/1.1: 2\r\n"
       "Content-Type: text/plain\r\nX-Empty:\r\n   \r\n\tnext\r\nContent-Length: 2\r\n\r\nok"});
  HttpRequest request;
  request.url = server.url("/");
  request.total_timeout = 10s;
  request.proxy = ProxyUse::none;
  const auto fetched = http_fetch(request, 1024);
  ASSERT_TRUE(fetched) << fetched.error();
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& header : fetched->head.headers) headers.emplace_back(header.name, header.value);
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{{"X-Note", "a b Location: /x"},
                                                                       {"HTTP/1.1", "2"},
                                                                       {"Content-Type", "text/plain"},
                                                                       {"X-Empty", "next"},
                                                                       {"Content-Length", "2"}}));
  EXPECT_FALSE(fetched->head.header("Location"));
  EXPECT_EQ(fetched->body, "ok");
}

// A chunked body's trailer fields come after the head, and libcurl hands them to the same callback:
// they are not the head's. A Location among them makes no redirect of a head that had none (the
// policy is never asked, and the head holds no Location that a caller would read as one), and a
// trailer line that begins as a status line (libcurl passes one that has a colon) starts no
// response of its own.
TEST(HttpResponseHead, TrailerFieldsAreNotTheHeads) {
  const std::string response =
      "HTTP/1.1 302 Found\r\nTransfer-Encoding: chunked\r\nX-Head: 1\r\n\r\n"
      "4\r\nbody\r\n0\r\nLocation: /elsewhere\r\nHTTP/1.1 200 OK: x\r\nX-Trailer: 1\r\n\r\n";
  for (const auto redirects : {Redirects::by_policy, Redirects::refuse}) {
    SCOPED_TRACE(static_cast<int>(redirects));
    RawResponseServer server({response});
    HttpRequest request;
    request.url = server.url("/first");
    request.total_timeout = 10s;
    request.proxy = ProxyUse::none;
    request.redirects = redirects;
    int asked = 0;
    request.redirect_policy = [&](const std::string&, const std::vector<std::string>&) {
      ++asked;
      return RedirectDecision{RedirectDecision::Action::fail, std::nullopt, "refused"};
    };
    const auto fetched = http_fetch(request, 1024);
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(fetched->head.status, 302);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& header : fetched->head.headers) headers.emplace_back(header.name, header.value);
    EXPECT_EQ(headers,
              (std::vector<std::pair<std::string, std::string>>{{"Transfer-Encoding", "chunked"}, {"X-Head", "1"}}));
    EXPECT_EQ(fetched->body, "body");
  }
}

}  // namespace
}  // namespace vlm::util
