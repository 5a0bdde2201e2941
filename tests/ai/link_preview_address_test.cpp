// The blocked ranges as one table of addresses, and how a host's answers become the checked list.

#include "ai/link_preview_address.hpp"
#include "ai/link_preview_url.hpp"

#include <map>

#include <gtest/gtest.h>

namespace vlm::ai {
namespace {

TEST(LinkPreviewAddress, BlocksExactlyTheSpecialRanges) {
  struct Case {
    const char* address;
    bool blocked;
  };
  const Case cases[] = {
      // this network, private, shared, loopback, link-local, documentation, broadcast
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"0.255.255.255", true},
      {"1.0.0.0", false},
      {"10.0.0.0", true},
      {"10.1.2.3", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"9.255.255.255", false},
      {"100.63.255.255", false},
      {"100.64.0.0", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"128.0.0.1", false},
      {"169.254.169.254", true},
      {"169.253.255.255", false},
      {"169.255.0.0", false},
      {"172.15.255.255", false},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"192.0.2.5", true},
      {"192.0.1.255", false},
      {"192.0.3.1", false},
      {"192.168.0.1", true},
      {"192.167.255.255", false},
      {"192.169.0.0", false},
      {"198.51.100.7", true},
      {"198.51.101.0", false},
      {"203.0.113.200", true},
      {"203.0.114.0", false},
      // benchmarking 198.18.0.0/15, multicast 224.0.0.0/4, reserved 240.0.0.0/4 (broadcast included)
      {"198.17.255.255", false},
      {"198.18.0.0", true},
      {"198.19.255.255", true},
      {"198.20.0.0", false},
      {"223.255.255.255", false},
      {"224.0.0.1", true},
      {"239.255.255.250", true},
      {"240.0.0.0", true},
      {"255.255.255.254", true},
      {"255.255.255.255", true},
      {"93.184.216.34", false},
      {"8.8.8.8", false},
      // IPv6: unspecified, loopback and the IPv4-compatible ::/96 around them
      {"::", true},
      {"::1", true},
      {"::2", true},
      {"::1:0", true},
      {"::10.0.0.1", true},
      {"::93.184.216.34", true},
      {"::ffff:ffff", true},
      {"::1:0:0", false},
      {"1::1", false},
      // fc00::/7
      {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fc00::", true},
      {"fd00::1", true},
      {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fe00::", false},
      // fe80::/10
      {"fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"fe80::1", true},
      {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fec0::", false},
      {"2001:db8::1", false},
      {"2606:4700::1111", false},
      // IPv4-mapped: judged by the embedded address
      {"::ffff:10.0.0.1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:169.254.169.254", true},
      {"::ffff:0.0.0.0", true},
      {"::ffff:172.32.0.1", false},
      {"::ffff:93.184.216.34", false},
      {"::ffff:100.128.0.1", false},
      // ::fffe: is not mapped: ordinary IPv6
      {"::fffe:10.0.0.1", false},
      // NAT64 64:ff9b::/96: judged by the embedded address; the rest of 64:ff9b: is ordinary IPv6
      {"64:ff9b::127.0.0.1", true},
      {"64:ff9b::10.1.2.3", true},
      {"64:ff9b::169.254.169.254", true},
      {"64:ff9b::198.18.0.1", true},
      {"64:ff9b::93.184.216.34", false},
      {"64:ff9b::8.8.8.8", false},
      {"64:ff9b:0:0:0:1:7f00:1", false},
      {"64:ff9a::127.0.0.1", false},
      // 6to4 2002::/16, whatever it embeds
      {"2002::", true},
      {"2002:7f00:1::1", true},
      {"2002:5db8:d822::1", true},
      {"2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2003::1", false},
  };
  for (const auto& c : cases) {
    const auto address = IpAddress::parse(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(is_blocked_address(*address), c.blocked) << c.address;
  }
}

struct Table {
  std::map<std::string, std::vector<std::string>> answers;
  LinkResolver resolver() const {
    return [this](const std::string& host, std::uint16_t) -> std::optional<std::vector<IpAddress>> {
      const auto found = answers.find(host);
      if (found == answers.end()) return std::nullopt;
      std::vector<IpAddress> addresses;
      for (const auto& text : found->second) addresses.push_back(*IpAddress::parse(text));
      return addresses;
    };
  }
};

std::expected<std::vector<util::SocketAddress>, std::string> check(const std::string& url,
                                                                   const LinkAddressRules& rules) {
  auto parsed = parse_link_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  return check_link_address(*parsed, rules);
}

// Links are read as a browser reads them, and come out in the form it would request.
TEST(LinkPreviewUrl, ParsesLinksAsABrowserDoes) {
  struct Case {
    const char* link;
    const char* outcome;  // the normalised text, or the error
  };
  const Case cases[] = {
      {"HTTPS://Example.COM:443/A/./b/../c", "https://example.com/A/c"},
      {"https://example.com", "https://example.com/"},
      {"  https://example.com/a \t\r\n", "https://example.com/a"},
      {"https://exa\tmple.com/a\nb", "https://example.com/ab"},
      {"https://example.com/a?b c", "https://example.com/a?b%20c"},
      {"https://example.com/caf\xC3\xA9?q=caf\xC3\xA9#caf\xC3\xA9",
       "https://example.com/caf%C3%A9?q=caf%C3%A9#caf%C3%A9"},
      {"https://example.com/a b\"<>`{}?'\"<>#`<> ",
       "https://example.com/a%20b%22%3C%3E%60%7B%7D?%27%22%3C%3E#%60%3C%3E"},
      {"https://example.com/%zz%41?%7e", "https://example.com/%zz%41?%7e"},  // escapes stay as written
      {"https:\\\\example.com\\a\\b?c\\d", "https://example.com/a/b?c\\d"},
      {"https:example.com/a", "https://example.com/a"},
      {"https://us er:p@ss:w@example.com/", "https://us%20er:p%40ss%3Aw@example.com/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"site.test/page", "relative URL without a base"},
      {" site.test/page", "relative URL without a base"},
      {"1http://example.com/", "relative URL without a base"},
      {"http://example.com:99999/", "invalid port number"},
      {"http://example.com:8x/", "invalid port number"},
      {"http://", "empty host"},
      {"https://user@/a", "empty host"},
      {"http://exa mple.com/", "invalid domain character"},
      // An escape in the host that decodes to a byte of no UTF-8 text.
      {"https://h%aa/x.png", "invalid domain character"},
      {"https://h%C3%A9.test/x.png", "https://h\xC3\xA9.test/x.png"},
      {"mailto:someone@example.com", "Not an http(s) URL"},
      {"mailto:some one@example.com", "Not an http(s) URL"},
      {"javascript:alert(1) <b>", "Not an http(s) URL"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_link_url(c.link);
    EXPECT_EQ(parsed ? parsed->text : parsed.error(), c.outcome) << c.link;
  }
}

TEST(LinkPreviewAddress, ChecksEveryAnswerAndKeepsTheirOrder) {
  Table table;
  table.answers = {{"two.test", {"2606:4700::1111", "93.184.216.34"}},
                   {"mixed.test", {"93.184.216.34", "10.0.0.1"}},
                   {"mapped.test", {"::ffff:192.168.1.1"}},
                   {"empty.test", {}}};
  LinkAddressRules rules{table.resolver()};

  auto two = check("https://two.test/", rules);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, (std::vector<util::SocketAddress>{{"2606:4700::1111", 443}, {"93.184.216.34", 443}}));
  auto port = check("http://two.test:8080/", rules);
  ASSERT_TRUE(port);
  EXPECT_EQ(port->front().port, 8080);
  EXPECT_EQ(check("ftp://two.test/", rules)->front().port, 21);

  EXPECT_EQ(check("http://mixed.test/", rules).error(), refused_address_text);
  EXPECT_EQ(check("http://mapped.test/", rules).error(), refused_address_text);
  EXPECT_EQ(check("http://nowhere.test/", rules).error(), "Couldn't resolve link host");
  EXPECT_EQ(check("http://empty.test/", rules).error(), "Link host didn't resolve");
}

TEST(LinkPreviewAddress, TheExemptionCoversOneAddressAndPortOnly) {
  Table table;
  table.answers = {{"local.test", {"127.0.0.1"}}, {"both.test", {"127.0.0.1", "::1"}}, {"other.test", {"127.0.0.2"}}};
  LinkAddressRules rules{table.resolver(), util::SocketAddress{"127.0.0.1", 4321}};

  EXPECT_TRUE(check("http://local.test:4321/", rules));
  EXPECT_EQ(check("http://local.test:4322/", rules).error(), refused_address_text);
  EXPECT_EQ(check("http://local.test/", rules).error(), refused_address_text);
  EXPECT_EQ(check("http://other.test:4321/", rules).error(), refused_address_text);
  EXPECT_EQ(check("http://both.test:4321/", rules).error(), refused_address_text);
  EXPECT_EQ(check("http://local.test:4321/", LinkAddressRules{table.resolver()}).error(), refused_address_text);
}

TEST(LinkPreviewAddress, TheSystemResolverTakesLiteralsAsThemselves) {
  const auto v4 = resolve_with_system("10.1.2.3", 80);
  ASSERT_TRUE(v4 && v4->size() == 1);
  EXPECT_EQ(v4->front().text(), "10.1.2.3");
  const auto v6 = resolve_with_system("fe80::1", 80);
  ASSERT_TRUE(v6 && v6->size() == 1);
  EXPECT_TRUE(is_blocked_address(v6->front()));
  EXPECT_EQ(check("http://[::1]:8080/", LinkAddressRules{}).error(), refused_address_text);
  EXPECT_EQ(check("http://0x7f.1/", LinkAddressRules{}).error(), refused_address_text);
  EXPECT_EQ(check("http://2130706433/", LinkAddressRules{}).error(), refused_address_text);
}

}  // namespace
}  // namespace vlm::ai
