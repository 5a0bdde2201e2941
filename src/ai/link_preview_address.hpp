#pragma once
// Which addresses a link preview may connect to: the blocked ranges (this network, private,
// shared, loopback, link-local, benchmarking, documentation, multicast, reserved, unique-local,
// IPv4-compatible and 6to4, and the IPv4-mapped and NAT64 forms of the IPv4 ones) and the
// resolution of a link's host into the list of addresses that passed.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/link_preview_url.hpp"
#include "util/http.hpp"

namespace vlm::ai {

struct IpAddress {
  enum class Family { v4, v6 };
  Family family = Family::v4;
  std::array<std::uint8_t, 16> bytes{};  // network order; an IPv4 address fills the first four

  // A numeric address: dotted IPv4, or IPv6 without brackets.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string text() const;
};

bool is_blocked_address(const IpAddress& address);

// Host and port to the addresses the resolver gives, in its order; none when the lookup fails.
using LinkResolver = std::function<std::optional<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)>;

// The system resolver (getaddrinfo), a blocking call.
std::optional<std::vector<IpAddress>> resolve_with_system(const std::string& host, std::uint16_t port);

struct LinkAddressRules {
  LinkResolver resolve = resolve_with_system;
  // Test builds only: one socket address that passes although its IP address is blocked.
  std::optional<util::SocketAddress> exempt;
};

inline constexpr std::string_view refused_address_text =
    "Refusing to fetch a link that points to a private or local address";

// The socket addresses the link's host resolves to, every one allowed, never empty; or the reason
// it may not be fetched.
std::expected<std::vector<util::SocketAddress>, std::string> check_link_address(const LinkUrl& url,
                                                                                const LinkAddressRules& rules);

}  // namespace vlm::ai
