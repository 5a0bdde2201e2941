// The fetch against the stand-in web server on 127.0.0.1, reached through the one exempt address
// and port, with host names answered by a table in place of the system resolver. Every socket the
// client wants to open is recorded, so each case shows where the fetch did (not) connect.

#include "ai/link_preview_fetch.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <future>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "app/run.hpp"
#include "messages/heif_jpeg.hpp"
#include "messages/picture_handover.hpp"
#include "stand-ins/loopback_server.hpp"
#include "support/files.hpp"
#include "support/headless_host.hpp"
#include "support/scoped_env.hpp"
#include "util/base64.hpp"

namespace vlm::ai {
namespace {

using ::testing::ElementsAre;
using testing::StandInResponse;

// One call of the connection callback: the address and port the client asked for, and the verdict
// it got. The defaulted equality compares all of these, so a match on a list of attempts checks
// destination, verdict and order together.
struct Attempt {
  util::SocketAddress address;
  bool allowed;
  bool operator==(const Attempt&) const = default;
};

void PrintTo(const Attempt& attempt, std::ostream* out) {
  *out << attempt.address.ip << ":" << attempt.address.port << (attempt.allowed ? " allowed" : " refused");
}

class LinkFetch : public ::testing::Test {
 protected:
  // The scripted result of looking up one name. While `later` is unset, every lookup answers with
  // `first`.
  struct Answers {
    std::vector<std::string> first;
    std::optional<std::vector<std::string>> later;  // from the second lookup on
  };

  LinkFetch() {
    // site.test and other.test lead to the server; the rest exist to be refused. An entry with an
    // empty list is a lookup that succeeds with no addresses, which gives another error than a
    // name absent from the table.
    names = {{"site.test", {{"127.0.0.1"}}},
             {"other.test", {{"127.0.0.1"}}},
             {"mixed.test", {{"93.184.216.34", "10.0.0.1"}}},
             {"private.test", {{"192.168.0.1"}}},
             {"ten.test", {{"10.0.0.1"}}},
             {"six.test", {{"::1"}}},
             {"mapped.test", {{"::ffff:10.0.0.1"}}},
             {"empty.test", {{}}}};
  }

  // Built anew for every fetch, so a change a test makes to time_limit or names applies to its
  // next fetch. The callbacks hold `this`, so the settings must not outlive the fixture.
  LinkFetchSettings settings() {
    LinkFetchSettings settings;
    // The server listens on loopback, which the address rules refuse. Only this exact pair of
    // address and port is let through; the same address with another port stays refused.
    settings.address_rules.exempt = util::SocketAddress{"127.0.0.1", server.port()};
    settings.address_rules.resolve = [this](const std::string& host,
                                            std::uint16_t) -> std::optional<std::vector<IpAddress>> {
      std::lock_guard lock(mutex);
      // Counted before the table is consulted, so unknown names and literal addresses count too. A
      // new entry starts at 0 and becomes 1, which is why `lookup > 1` below means the second
      // lookup or after.
      const int lookup = ++lookups[host];
      std::vector<std::string> texts;
      if (const auto found = names.find(host); found != names.end()) {
        texts = lookup > 1 && found->second.later ? *found->second.later : found->second.first;
      } else if (IpAddress::parse(host)) {
        // A host that is itself an IP address answers with itself and needs no table entry.
        texts = {host};
      } else {
        // No value means that the lookup failed, as opposed to the empty list of empty.test.
        return std::nullopt;
      }
      std::vector<IpAddress> addresses;
      // The parse result is dereferenced unchecked, so every text in the table must be a valid IP
      // address.
      for (const auto& text : texts) addresses.push_back(*IpAddress::parse(text));
      return addresses;
    };
    // Vetoed attempts are recorded as well as allowed ones, so an empty list means that no socket
    // was even asked for.
    settings.on_connection_attempt = [this](const util::SocketAddress& address, bool allowed) {
      std::lock_guard lock(mutex);
      attempts.push_back({address, allowed});
    };
    settings.time_limit = time_limit;
    return settings;
  }

  // Forgets the attempts of the fetch before, so recorded() speaks of the latest fetch alone, with
  // its redirects and its picture. The lookup counts are kept on purpose: a second fetch in the
  // same test gets the `later` answers.
  std::expected<LinkPreview, std::string> fetch(const std::string& url) {
    {
      // The lock must be released before the fetch starts: the callbacks take the same mutex,
      // which is not recursive, and would deadlock.
      std::lock_guard lock(mutex);
      attempts.clear();
    }
    return fetch_link_preview(url, settings());
  }

  // The port is always written out, because only the server's own port is exempt. Different hosts
  // here reach the same server and differ just in the URL and the Host header.
  std::string at(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(server.port()) + path;
  }
  std::string link(const std::string& path) const { return at("site.test", path); }

  void page(const std::string& path, std::string html, std::string type = "text/html; charset=utf-8") {
    StandInResponse response = StandInResponse::body(std::move(html));
    response.headers = {{"Content-Type", std::move(type)}};
    server.serve(path, std::move(response));
  }
  // The body is labelled as HTML, so only the status and the Location tell this response from a
  // page.
  void redirect(const std::string& path, const std::string& location, int status = 302,
                const std::string& reason = "Found") {
    StandInResponse response = StandInResponse::body("moved", status, reason);
    response.headers = {{"Location", location}, {"Content-Type", "text/html"}};
    server.serve(path, std::move(response));
  }

  // Returns a copy made under the lock, so a test can compare it while the callback remains free
  // to append.
  std::vector<Attempt> recorded() {
    std::lock_guard lock(mutex);
    return attempts;
  }
  // Names the address and not the host, since the callback sees what the name resolved to: a
  // connection for site.test and one for other.test compare equal.
  Attempt to_server() const { return {{"127.0.0.1", server.port()}, true}; }

  testing::UpdateServer server;
  // Generous by default, so that ordinary cases do not fail on a slow machine; the timing tests
  // set their own before they fetch.
  std::chrono::milliseconds time_limit{6000};
  // Guards `lookups` and `attempts`, which the callbacks write during a fetch. Tests change
  // `names` only between fetches.
  std::mutex mutex;
  std::map<std::string, Answers> names;
  std::map<std::string, int> lookups;
  std::vector<Attempt> attempts;
};

// A title alone is enough for a preview, and with no picture named the page costs exactly one
// connection per hop.
const std::string titled = R"(<html><head><meta property="og:title" content="Title"></head></html>)";

// A PNG header of that size, all a picture check reads.
std::string png_of(std::uint32_t width, std::uint32_t height) {
  // The length is given because the literal holds zero bytes, at which a plain C string would end:
  // 8 bytes of signature, 4 of chunk length, 4 of chunk type.
  std::string png("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
  for (const std::uint32_t side : {width, height}) {
    // PNG stores its sides with the high byte first: 20000 is 0x4E20 and becomes 00 00 4E 20.
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<char>(side >> shift));
  }
  // Five bytes finish the header chunk and four zeros stand where its checksum goes, so the whole
  // is 16 + 8 + 9 = 33 bytes whatever size it declares. No image data follows.
  return png + std::string("\x08\x02\0\0\0\0\0\0\0", 9);
}
const std::string small_png = png_of(16, 16);
// GIF stores its sides with the low byte first, so this declares 1 by 1 pixel. The trailer follows
// at once, with no image between.
const std::string small_gif("GIF89a\x01\0\x01\0\0\0\0;", 14);
// Begins and ends: nothing to decode.
const std::string empty_jpeg("\xFF\xD8\xFF\xD9", 4);

std::string url_of(std::string_view type, const std::string& bytes) { return util::data_url(type, bytes); }

TEST_F(LinkFetch, FetchesThePageAsTheParsedLinkWithOnlyTheUserAgent) {
  page("/page",
       R"(<title>Plain</title><meta property="og:image" content="/i.png"><meta name="description" content="D">)");
  page("/i.png", small_png, "image/png");
  const std::string port = std::to_string(server.port());
  // Upper case in scheme and host and the "/a/.." step must be gone from the returned URL, the
  // Host header and the requested path alike.
  auto preview = fetch("HTTP://Site.TEST:" + port + "/a/../page");
  ASSERT_TRUE(preview) << preview.error();
  // The picture comes as the bytes fetched here, never as an address.
  EXPECT_EQ(to_json(*preview).dump(), R"({"url":"http://site.test:)" + port + R"(/page","title":"Plain",)" +
                                          R"("description":"D","image_url":")" + url_of("image/png", small_png) +
                                          R"(","site_name":"site.test"})");
  // One connection for the page and then one for its picture, both to the checked address. The
  // requests below are in that same order.
  EXPECT_THAT(recorded(), ElementsAre(to_server(), to_server()));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/i.png");
  EXPECT_EQ(requests[1].header("User-Agent"), std::string(link_user_agent));
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/page");
  EXPECT_EQ(requests[0].header("Host"), "site.test:" + port);
  EXPECT_EQ(requests[0].header("User-Agent"), std::string(link_user_agent));
  // Pins the length of the constant itself, because the comparisons above would still pass if it
  // were changed by mistake.
  EXPECT_EQ(link_user_agent.size(), 117u);
  // No compressed answer is asked for, and no cookie is sent.
  EXPECT_EQ(requests[0].header("Accept-Encoding"), std::nullopt);
  EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);

  // A link written as people paste them: spaces around it and raw text in its query. It is
  // requested, and returned, in the encoded form a browser uses.
  page("/page?q=caf%C3%A9%20x", titled);
  // The outer space and the newline are dropped, the two bytes of the é become %C3%A9, and the
  // inner space becomes %20.
  auto pasted = fetch(" http://site.test:" + port + "/page?q=caf\xC3\xA9 x\n");
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_EQ(pasted->url, link("/page?q=caf%C3%A9%20x"));
  EXPECT_EQ(server.requests().back().path, "/page?q=caf%C3%A9%20x");
}

// Covers three grounds for refusal: the link does not parse or is not a web link, its host gives
// no address, or one of its addresses is not allowed. The error text tells which ground applied.
TEST_F(LinkFetch, RefusesLinksWithoutConnecting) {
  // The port next to the server's, such as 40001 for 40000. At 65535 it steps down instead, since
  // adding one would wrap to 0 in 16 bits.
  const std::uint16_t other_port = server.port() == 65535 ? 65534 : server.port() + 1;
  const std::string refused(refused_address_text);
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://site.test/file", "Not an http(s) URL"},
      {"mailto:someone@site.test", "Not an http(s) URL"},
      {"site.test/page", "relative URL without a base"},
      {"http://site.test:99999/", "invalid port number"},
      {"http://", "empty host"},
      {at("nowhere.test", "/"), "Couldn't resolve link host"},
      {at("empty.test", "/"), "Link host didn't resolve"},
      {at("mixed.test", "/"), refused},  // one public answer does not help
      {at("private.test", "/"), refused},
      {at("six.test", "/"), refused},
      {at("mapped.test", "/"), refused},
      {"http://127.0.0.1:" + std::to_string(other_port) + "/", refused},  // another loopback port
      {"http://127.0.0.2:" + std::to_string(server.port()) + "/", refused},
      {"http://[::1]:" + std::to_string(server.port()) + "/", refused},
  };
  for (const auto& [url, error] : cases) {
    auto preview = fetch(url);
    // error() may not be called on a result that holds a value, so an unexpected preview is turned
    // into a text that matches none of the errors.
    EXPECT_EQ(preview ? std::string("a preview") : preview.error(), error) << url;
    EXPECT_TRUE(recorded().empty()) << url;
  }
  EXPECT_TRUE(server.requests().empty());
}

// Whatever is wrong with the target, the error is the same and names the page that redirected, not
// the target. The single attempt is the one for that page.
TEST_F(LinkFetch, RefusedRedirectTargetsAreNeverConnectedTo) {
  const std::uint16_t other_port = server.port() == 65535 ? 65534 : server.port() + 1;
  const std::string targets[] = {
      at("ten.test", "/page"),
      at("six.test", "/page"),
      at("mapped.test", "/page"),
      at("nowhere.test", "/page"),
      "http://127.0.0.1:" + std::to_string(other_port) + "/page",
      "ftp://site.test/page",
  };
  for (const auto& target : targets) {
    // The same path is served again with a new target in each round, so the expected error text
    // stays the same.
    redirect("/r", target);
    auto preview = fetch(link("/r"));
    EXPECT_EQ(preview ? std::string("a preview") : preview.error(),
              "error following redirect for url (" + link("/r") + ")")
        << target;
    EXPECT_THAT(recorded(), ElementsAre(to_server())) << target;
  }
}

// Were the name looked up again for connecting, after its address was checked, the second answer
// would show as a higher count and as an attempt to 127.0.0.2.
TEST_F(LinkFetch, EachHopIsLookedUpOnceAndConnectsOnlyToTheCheckedAddress) {
  // The name answers the exempt address once, then a loopback address of another kind.
  names["rebind.test"] = {{"127.0.0.1"}, std::vector<std::string>{"127.0.0.2"}};
  redirect("/start", at("rebind.test", "/page"));
  page("/page", titled);

  auto preview = fetch(link("/start"));
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->url, at("rebind.test", "/page"));
  EXPECT_EQ(preview->site_name, "rebind.test");
  EXPECT_EQ(lookups["rebind.test"], 1);
  EXPECT_EQ(lookups["site.test"], 1);
  EXPECT_THAT(recorded(), ElementsAre(to_server(), to_server()));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The connection goes to the pinned address, yet the Host header still carries the name from the
  // link.
  EXPECT_EQ(requests[1].header("Host"), "rebind.test:" + std::to_string(server.port()));

  // Asked again, the name now points elsewhere: checked, refused, not connected.
  EXPECT_EQ(fetch(at("rebind.test", "/page")).error(), refused_address_text);
  // The counts carry over from the fetch before, so this was the name's second lookup and it got
  // 127.0.0.2. The refusal came before any socket was asked for.
  EXPECT_TRUE(recorded().empty());
}

// Calls http_fetch directly, below the link rules, because fetch_link_preview pins the address it
// has checked and would not produce a pin that fails to fit its URL.
TEST_F(LinkFetch, ThePinVetoesEveryOtherSocket) {
  const std::uint16_t other_port = server.port() == 65535 ? 65534 : server.port() + 1;
  page("/page", titled);
  std::vector<Attempt> seen;
  util::HttpRequest request;
  // The pin is for another port, so libcurl looks the name up itself and must be stopped.
  request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/page";
  request.pin = util::HttpPin{"127.0.0.1", {"127.0.0.1", other_port}};
  request.proxy = util::ProxyUse::none;
  request.on_connection_attempt = [&](const util::SocketAddress& address, bool allowed) {
    seen.push_back({address, allowed});
  };
  auto response = util::http_fetch(request, 1 << 20);
  EXPECT_FALSE(response);
  // The veto is reported with `allowed` false, and the server sees no request. This also shows
  // that a vetoed socket would turn up in recorded() elsewhere.
  EXPECT_THAT(seen, ElementsAre(Attempt{{"127.0.0.1", server.port()}, false}));
  EXPECT_TRUE(server.requests().empty());
}

// The chain mixes four redirect statuses with relative and absolute targets. "/a4" is relative to
// other.test, so the preview ends there and not on site.test. Four redirects and the page make
// five connections.
TEST_F(LinkFetch, FollowsFourRedirectsAndAnswersTheFifth) {
  redirect("/a1", "a2", 301, "Moved Permanently");  // relative to the link
  redirect("/a2", at("other.test", "/a3"), 307, "Temporary Redirect");
  redirect("/a3", "/a4", 308, "Permanent Redirect");
  redirect("/a4", "/page", 303, "See Other");
  page("/page", titled);
  auto preview = fetch(link("/a1"));
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->url, at("other.test", "/page"));
  EXPECT_EQ(preview->site_name, "other.test");
  EXPECT_EQ(recorded().size(), 5u);

  // /b1 to /b4 each lead to the next and /b5 leads to /page. Four redirects are followed, so the
  // fifth request gets the 302 of /b5, which is reported as the answer, and /page is never
  // requested.
  for (int i = 1; i <= 5; ++i) redirect("/b" + std::to_string(i), i < 5 ? "/b" + std::to_string(i + 1) : "/page");
  const auto before = server.requests().size();
  EXPECT_EQ(fetch(link("/b1")).error(), "HTTP 302 Found");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size() - before, 5u);
  EXPECT_EQ(requests.back().path, "/b5");
}

// The status decides first, then the content type. A 302 without a Location cannot be followed and
// is reported like any other failed status.
TEST_F(LinkFetch, AnswersByStatusAndContentType) {
  struct Case {
    int status;
    const char* reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> error;  // none: a preview
  };
  // The server's own reason is not repeated: a 500 sent as "Oops" is reported by its standard
  // name. The type is compared with regard to case, so "text/HTML" is refused, and of two
  // Content-Type headers the first counts. A picture announcing 100 MiB fails by its type and not
  // its size, so the type is judged before the length.
  const Case cases[] = {
      {404, "Not Found", {{"Content-Type", "text/html"}}, "HTTP 404 Not Found"},
      {500, "Oops", {{"Content-Type", "text/html"}}, "HTTP 500 Internal Server Error"},
      {599, "Whatever", {{"Content-Type", "text/html"}}, "HTTP 599 <unknown status code>"},
      {302, "Found", {{"Content-Type", "text/html"}}, "HTTP 302 Found"},  // no Location: the response
      {200, "OK", {{"Content-Type", "text/HTML"}}, "Not an HTML page"},
      {200, "OK", {}, "Not an HTML page"},
      {200, "OK", {{"Content-Type", "text/html\xC3\xA9"}}, "Not an HTML page"},
      {200, "OK", {{"Content-Type", "image/png"}, {"Content-Length", "104857600"}}, "Not an HTML page"},
      {200, "OK", {{"Content-Type", "application/xhtml+xml"}}, std::nullopt},
      {200, "OK", {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Type", "image/png"}}, std::nullopt},
      {203, "Non-Authoritative Information", {{"Content-Type", "\ttext/html"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    StandInResponse response = StandInResponse::body(titled, c.status, c.reason);
    response.headers = c.headers;
    // A length that is no longer true must not matter: the answer comes from the head.
    if (c.headers.size() == 2 && c.headers[1].first == "Content-Length")
      response.framing = StandInResponse::Framing::close;
    server.serve("/p", response);
    auto preview = fetch(link("/p"));
    // A preview becomes an empty optional, which equals the empty `error` of the cases meant to
    // succeed.
    const std::optional<std::string> error = preview ? std::nullopt : std::optional(preview.error());
    EXPECT_EQ(error, c.error) << c.status << " " << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

// The limit works in two ways: an announced length above it refuses the page, while a body without
// a length is read up to the limit and whatever was read is parsed.
TEST_F(LinkFetch, ReadsAtMostTwoMebibytes) {
  constexpr std::size_t limit = 2'097'152;
  std::string exact = titled;
  // Pads with spaces behind the metadata to exactly the limit, which must still be accepted.
  exact.resize(limit, ' ');
  page("/exact", exact);
  EXPECT_TRUE(fetch(link("/exact"))) << "exactly 2 MiB announced";

  StandInResponse over = StandInResponse::body(titled);
  // Announces one byte too many but sends only the short page, so the refusal has to come from the
  // header and not from counting bytes.
  over.headers = {{"Content-Type", "text/html"}, {"Content-Length", std::to_string(limit + 1)}};
  over.framing = StandInResponse::Framing::close;
  server.serve("/over", over);
  EXPECT_EQ(fetch(link("/over")).error(), "Page too large");

  // 3 MiB without a length: a tag that straddles the boundary is cut off, and so is all after it.
  const std::string straddling = R"(<meta property="og:title" content="Late">)";
  std::string body = "<title>Early</title>";
  // The tag starts 10 bytes before the limit, so only "<meta prop" of it is read. The title in
  // front survives; the later title and the picture do not.
  body.resize(limit - 10, ' ');
  body += straddling + R"(<meta property="og:image" content="/after.png">)";
  body.resize(3 * 1024 * 1024, ' ');
  StandInResponse long_page;
  long_page.headers = {{"Content-Type", "text/html"}};
  long_page.framing = StandInResponse::Framing::chunked;
  // Sent in pieces of 64 KiB, 48 in all for the 3 MiB.
  for (std::size_t at = 0; at < body.size(); at += 65536) long_page.pieces.push_back(body.substr(at, 65536));
  server.serve("/long", long_page);
  auto preview = fetch(link("/long"));
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->title, "Early");
  EXPECT_EQ(preview->image_url, std::nullopt);
}

// The head would come after 700 ms against a limit of 200 ms. With no response begun, the failure
// is reported as one of sending the request.
TEST_F(LinkFetch, SlowHeadersFailAsTheRequest) {
  time_limit = std::chrono::milliseconds(200);
  StandInResponse slow = StandInResponse::body(titled);
  slow.headers = {{"Content-Type", "text/html"}};
  slow.head_delay = std::chrono::milliseconds(700);
  server.serve("/slow", slow);
  EXPECT_EQ(fetch(link("/slow")).error(), "error sending request for url (" + link("/slow") + ")");
}

// Here the head and the first piece are sent without delay and the gap before the second outlasts
// the limit. The title has been sent by then, but an unfinished body gives an error and no
// preview.
TEST_F(LinkFetch, ASlowBodyFailsAsTheBody) {
  time_limit = std::chrono::milliseconds(200);
  StandInResponse slow;
  slow.headers = {{"Content-Type", "text/html"}};
  slow.pieces = {titled, std::string(100, ' ')};
  slow.gap = std::chrono::milliseconds(700);
  server.serve("/slow", slow);
  EXPECT_EQ(fetch(link("/slow")).error(), "request or response body error for url (" + link("/slow") + ")");
}

// The waits of 1200 ms add up to 2400 ms, above the 2000 ms limit, so the second hop is cut off
// after about 800 ms. The error names /second, the request under way at that moment.
TEST_F(LinkFetch, OneTimeLimitCoversTheWholeRedirectChain) {
  // Each hop alone fits the limit with room to spare on a loaded machine; the two together do not.
  time_limit = std::chrono::milliseconds(2000);
  StandInResponse first = StandInResponse::body("moved", 302, "Found");
  first.headers = {{"Location", "/second"}};
  first.head_delay = std::chrono::milliseconds(1200);
  StandInResponse second = StandInResponse::body(titled);
  second.headers = {{"Content-Type", "text/html"}};
  second.head_delay = std::chrono::milliseconds(1200);
  server.serve("/first", first);
  server.serve("/second", second);
  EXPECT_EQ(fetch(link("/first")).error(), "error sending request for url (" + link("/second") + ")");
}

// A fetch through the proxy would leave a request there and bring back "proxied", which has no
// title. The title and the empty request list rule out both.
TEST_F(LinkFetch, NeverGoesThroughAProxyFromTheEnvironment) {
  testing::UpdateServer proxy;
  proxy.serve("/", StandInResponse::body("proxied"));
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  testing::ScopedEnv http_proxy("http_proxy", proxy_url);
  testing::ScopedEnv https_proxy("HTTPS_PROXY", proxy_url);
  testing::ScopedEnv all_proxy("ALL_PROXY", proxy_url);
  page("/page", titled);
  auto preview = fetch(link("/page"));
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->title, "Title");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(LinkFetch, NeedsATitleOrAnImage) {
  // A description alone does not make a preview: it takes a title or a picture.
  page("/bare", R"(<html><meta property="og:description" content="only this"><p>text</p></html>)");
  EXPECT_EQ(fetch(link("/bare")).error(), "No usable preview metadata found");

  // The relative address is resolved against the page, so "pics/a.png" on /image is fetched from
  // /pics/a.png.
  page("/image", R"(<meta property="og:image" content="pics/a.png">)");
  page("/pics/a.png", small_gif, "image/gif");
  auto preview = fetch(link("/image"));
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(preview->title, std::nullopt);
  EXPECT_EQ(preview->image_url, url_of("image/gif", small_gif));

  // A picture that cannot be had leaves the page without any usable metadata.
  page("/lost-image", R"(<meta property="og:image" content="http://10.0.0.1/a.png">)");
  EXPECT_EQ(fetch(link("/lost-image")).error(), "No usable preview metadata found");
}

// The og:image is judged and fetched as the page is: checked addresses, pinned, the same redirect
// rule and limits; whatever fails gives no picture, and the page keeps its title.
TEST_F(LinkFetch, ThePictureIsFetchedAsThePageWas) {
  names["rebind.test"] = {{"127.0.0.1"}, std::vector<std::string>{"10.0.0.1"}};
  // The parameter after the type is accepted but does not reach the data URL, which begins with
  // plain "data:image/jpeg;base64,".
  page("/ok.png", empty_jpeg, "image/jpeg; charset=binary");
  page("/svg", "<svg/>", "image/svg+xml");
  page("/html", "<b>", "text/html");
  page("/empty.png", "", "image/png");
  page("/big.png", std::string(2'097'153, 'x'), "image/png");
  // A small header padded to exactly the limit: it tests the byte count and still passes the
  // picture check, which reads only the header.
  page("/exact.png", small_png + std::string(2'097'152 - small_png.size(), 'x'), "image/png");
  redirect("/to-ten", at("ten.test", "/ok.png"));
  redirect("/to-ok", "/ok.png");
  struct Case {
    const char* name;
    std::string image;
    const char* picture;            // the data URL's start; nullptr: no picture
    std::vector<Attempt> attempts;  // after the page's own
  };
  // An empty list of attempts means the picture's address was refused before connecting. One
  // attempt without a picture means it was requested and then turned down, by its redirect,
  // status, type or size.
  const Case cases[] = {
      {"NAT64 form of 192.168.1.1", "http://[64:ff9b::c0a8:101]/a.png", nullptr, {}},
      {"private IPv4", "http://10.0.0.1/a.png", nullptr, {}},
      {"IPv4-compatible loopback", "http://[::7f00:1]/a.png", nullptr, {}},
      {"a name inside the network", at("private.test", "/a.png"), nullptr, {}},
      {"a name with one private address", at("mixed.test", "/a.png"), nullptr, {}},
      {"a redirect into the network", link("/to-ten"), nullptr, {to_server()}},
      {"not a web scheme", "file:///etc/passwd", nullptr, {}},
      {"SVG", link("/svg"), nullptr, {to_server()}},
      {"not a picture", link("/html"), nullptr, {to_server()}},
      {"no bytes", link("/empty.png"), nullptr, {to_server()}},
      {"one byte over 2 MiB", link("/big.png"), nullptr, {to_server()}},
      {"a 404", link("/missing.png"), nullptr, {to_server()}},
      {"exactly 2 MiB", link("/exact.png"), "data:image/png;base64,iVBORw0KGgo", {to_server()}},
      {"a redirect that stays outside", link("/to-ok"), "data:image/jpeg;base64,/9j/2Q==", {to_server(), to_server()}},
      // Resolved once and pinned: the second answer of this name is never asked for.
      {"a name that changes its answer",
       at("rebind.test", "/ok.png"),
       "data:image/jpeg;base64,/9j/2Q==",
       {to_server()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts every round at zero, so rebind.test gives its exempt address first. The count checked
    // after the loop is that of the last case alone, so the rebind.test case has to stay last.
    lookups.clear();
    page("/page", R"(<title>T</title><meta property="og:image" content=")" + c.image + R"(">)");
    auto preview = fetch(link("/page"));
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->title, "T");
    if (c.picture != nullptr) {
      ASSERT_TRUE(preview->image_url);
      // Only the beginning is compared, and only 40 characters are printed on failure, because the
      // 2 MiB picture makes a very long data URL.
      EXPECT_TRUE(preview->image_url->starts_with(c.picture)) << preview->image_url->substr(0, 40);
    } else {
      EXPECT_EQ(preview->image_url, std::nullopt);
    }
    // The page's own connection comes first in every case, then those made for the picture.
    std::vector<Attempt> expected = {to_server()};
    expected.insert(expected.end(), c.attempts.begin(), c.attempts.end());
    EXPECT_EQ(recorded(), expected);
  }
  EXPECT_EQ(lookups["rebind.test"], 1);
}

// The picture's pixels are judged as a message's pictures are, and the card is handed no more than
// it draws: the type and byte count say nothing of what the web view would decode.
TEST_F(LinkFetch, ThePictureIsCheckedAndReducedToTheCard) {
  // Three bytes per pixel, 5,760,000 in all, with rows of 1600 × 3 = 4800 bytes.
  const std::vector<std::uint8_t> grey(1600 * 1200 * 3, 128);
  auto photo = messages::rgb_to_jpeg(grey.data(), 1600 * 3, 1600, 1200, 80);
  ASSERT_TRUE(photo) << photo.error();
  page("/photo.jpg", std::string(photo->begin(), photo->end()), "image/jpeg");
  page("/huge.png", png_of(20000, 20000), "image/png");
  // The bytes are a JPEG but the header says PNG. The two must agree, or the page gets no picture.
  page("/named-png.png", std::string(photo->begin(), photo->end()), "image/png");
  page("/card.png", png_of(600, 300), "image/png");
  page("/wide.png", png_of(2000, 1000), "image/png");
  struct Case {
    const char* name;
    const char* path;
    std::optional<std::string> type;  // of the data URL; none: no picture
  };
  const Case cases[] = {
      {"a 1600×1200 photo, reduced", "/photo.jpg", "image/jpeg"},
      {"a PNG of 20000² in 33 bytes", "/huge.png", std::nullopt},
      {"a JPEG served as PNG", "/named-png.png", std::nullopt},
      {"a PNG about the card's size, as stored", "/card.png", "image/png"},
      // No reduction of PNG, GIF or WebP is made: past twice the card, no picture.
      {"a PNG of 2000×1000", "/wide.png", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page("/page", std::string(R"(<title>T</title><meta property="og:image" content=")") + c.path + R"(">)");
    auto preview = fetch(link("/page"));
    ASSERT_TRUE(preview) << preview.error();
    EXPECT_EQ(preview->title, "T");
    if (!c.type) {
      EXPECT_EQ(preview->image_url, std::nullopt);
      continue;
    }
    ASSERT_TRUE(preview->image_url);
    EXPECT_TRUE(preview->image_url->starts_with("data:" + *c.type + ";base64,")) << preview->image_url->substr(0, 40);
  }
  // The photo's reduction: its longer side within twice the card's drawn side.
  page("/page", R"(<title>T</title><meta property="og:image" content="/photo.jpg">)");
  const auto preview = fetch(link("/page"));
  ASSERT_TRUE(preview && preview->image_url);
  // Decodes the data URL and reads the picture's own header, so format and size are those of the
  // bytes handed over and not of what the URL claims.
  const auto reduced = messages::read_picture_header(vlm::testing::data_url_bytes(*preview->image_url));
  EXPECT_EQ(reduced.format, messages::PictureFormat::jpeg);
  EXPECT_LE(std::max(reduced.width, reduced.height), 2u * messages::preview_picture_side);
  // The bound above follows the constant. Should that ever reach 800, an unreduced photo would
  // satisfy it, and this line would still show that a reduction took place.
  EXPECT_LT(std::max(reduced.width, reduced.height), 1600u);
}

// A port that accepts connections into its backlog and never answers until closed.
struct SilentListener {
  // -1 stands for closed, which lets the test close the listener early and the destructor call
  // close() again without effect.
  int fd = -1;
  std::uint16_t port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so the system picks a free one, and getsockname reads back which.
    // If no socket could be made, bind fails on -1 and the constructor throws.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("listener");
    }
    // The system gives the port in network byte order; the URL needs it as an ordinary number.
    port = ntohs(address.sin_port);
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~SilentListener() { close(); }
};

// Four fetches wait on a runtime of two workers. If a waiting fetch occupied a worker, both would
// be taken and the command sent afterwards would get no answer in time.
TEST(LinkPreviewCommand, WaitingFetchesLeaveTheWorkersFree) {
  SilentListener silent;
  // Set before the runtime is created, so the variable is in place before any worker could run a
  // fetch.
  testing::ScopedEnv allow("VELMARINTH_LINK_PREVIEW_ALLOW", "127.0.0.1:" + std::to_string(silent.port));
  auto host = std::make_shared<testing::HeadlessHost>();
  std::shared_ptr<util::Runtime> runtime(std::move(*util::Runtime::create({.worker_threads = 2})));
  host::AppHandle app(host, runtime, app::create_state_objects());

  const auto call = [&](const std::string& name, Json arguments) {
    // Shared with the callback, because `call` returns before the answer arrives and the promise
    // must live until then.
    auto promise = std::make_shared<std::promise<host::CommandAnswer>>();
    host::CommandCall command;
    command.name = name;
    command.arguments = std::move(arguments);
    command.respond = [promise](host::CommandAnswer answer) { promise->set_value(std::move(answer)); };
    // Taken before the dispatch, since the command is moved away there and its answer may arrive
    // from another thread at once.
    auto future = promise->get_future();
    EXPECT_TRUE(app::dispatch_command(app, std::move(command)));
    return future;
  };
  std::vector<std::future<host::CommandAnswer>> fetches;
  for (int i = 0; i < 4; ++i) {
    fetches.push_back(call("fetch_link_preview", {{"url", "http://127.0.0.1:" + std::to_string(silent.port) + "/"}}));
  }
  // A worker task still answers while every fetch waits for its page.
  auto other = call("list_chats", Json::object());
  ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // A wait of zero only polls. That all four are still pending proves the other answer came while
  // they waited, not after they had ended.
  for (auto& fetch : fetches) EXPECT_EQ(fetch.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Ends the connections that were never answered, so the fetches fail and the get() calls below
  // return without running into the fetch's time limit.
  silent.close();
  for (auto& fetch : fetches) {
    const auto answer = fetch.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_THAT(answer.json, ::testing::HasSubstr("error sending request for url"));
  }
  // Comes after every answer has been collected, so no command of this test is still open when the
  // workers stop.
  runtime->shutdown();
}

}  // namespace
}  // namespace vlm::ai
