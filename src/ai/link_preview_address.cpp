/*
 * Turns a link's host and port into numeric socket addresses, or into a reason for refusal.
 * check_link_address calls the resolver held in the rules, which is resolve_with_system by
 * default, and runs its answers through is_blocked_address; a single blocked one that isn't exempt
 * rejects the whole link. IPv6 forms that carry an IPv4 address are unpacked and judged by the
 * same IPv4 table. The results are numeric text in resolver order, so a caller can connect to what
 * was checked without a second lookup.
 */
#include "ai/link_preview_address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <algorithm>
#include <cstring>
#include <memory>

namespace vlm::ai {

namespace {

// The network is in host byte order and must have its bits beyond the prefix clear, or the masked
// comparison could not match it.
struct Ipv4Range {
  std::uint32_t network;
  int prefix;
};

constexpr std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | std::uint32_t{d};
}

constexpr Ipv4Range blocked_ipv4[] = {
    {ipv4(0, 0, 0, 0), 8},        // this network
    {ipv4(10, 0, 0, 0), 8},       // private
    {ipv4(100, 64, 0, 0), 10},    // shared address space
    {ipv4(127, 0, 0, 0), 8},      // loopback
    {ipv4(169, 254, 0, 0), 16},   // link-local
    {ipv4(172, 16, 0, 0), 12},    // private
    {ipv4(192, 0, 2, 0), 24},     // documentation
    {ipv4(192, 168, 0, 0), 16},   // private
    {ipv4(198, 18, 0, 0), 15},    // benchmarking
    {ipv4(198, 51, 100, 0), 24},  // documentation
    {ipv4(203, 0, 113, 0), 24},   // documentation
    {ipv4(224, 0, 0, 0), 4},      // multicast
    {ipv4(240, 0, 0, 0), 4},      // reserved, the limited broadcast included
};

bool is_blocked_ipv4(const std::uint8_t* bytes) {
  const std::uint32_t value = ipv4(bytes[0], bytes[1], bytes[2], bytes[3]);
  return std::any_of(std::begin(blocked_ipv4), std::end(blocked_ipv4), [&](const Ipv4Range& range) {
    const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
    return (value & mask) == range.network;
  });
}

struct AddressListDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string owned(text);
  IpAddress address;
  if (inet_pton(AF_INET, owned.c_str(), address.bytes.data()) == 1) return address;
  // A successful IPv6 parse writes all sixteen bytes, so the IPv4 attempt leaves nothing behind in
  // the result.
  address.family = Family::v6;
  if (inet_pton(AF_INET6, owned.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string IpAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::v4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof(buffer));
  return buffer;
}

bool is_blocked_address(const IpAddress& address) {
  const auto& b = address.bytes;
  if (address.family == IpAddress::Family::v4) return is_blocked_ipv4(b.data());
  // The range is half-open: from is included, to is not.
  const auto all_zero = [&b](std::size_t from, std::size_t to) {
    return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to),
                       [](std::uint8_t x) { return x == 0; });
  };
  // IPv4-mapped, ::ffff:0:0/96: judged by the embedded address.
  if (all_zero(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return is_blocked_ipv4(b.data() + 12);
  // The well-known NAT64 prefix, 64:ff9b::/96: a translator on the way would reach the embedded
  // IPv4 address, which is judged as itself; public ones stay reachable on IPv6-only networks.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && all_zero(4, 12)) {
    return is_blocked_ipv4(b.data() + 12);
  }
  // ::/96: unspecified, loopback and the deprecated IPv4-compatible ::a.b.c.d, never routed.
  if (all_zero(0, 12)) return true;
  const std::uint16_t first_group = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
  // 6to4, 2002::/16: a relay would reach whatever IPv4 address the next 32 bits name.
  if (first_group == 0x2002) return true;
  // Unique-local fc00::/7 and link-local fe80::/10. A first group of 0xFD12 masks to 0xFC00, and
  // 0xFEBF masks to 0xFE80, so both are blocked.
  return (first_group & 0xFE00) == 0xFC00 || (first_group & 0xFFC0) == 0xFE80;
}

std::optional<std::vector<IpAddress>> resolve_with_system(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &raw) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, AddressListDeleter> list(raw);
  std::vector<IpAddress> addresses;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    IpAddress address;
    // The family and length are tested before the cast, so the copy stays within the sockaddr;
    // entries of other families are skipped.
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      std::memcpy(address.bytes.data(), &v4->sin_addr, 4);
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      address.family = IpAddress::Family::v6;
      std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  return addresses;
}

std::expected<std::vector<util::SocketAddress>, std::string> check_link_address(const LinkUrl& url,
                                                                                const LinkAddressRules& rules) {
  if (!url.host) return std::unexpected(std::string("URL has no host"));
  const auto resolved = rules.resolve(bare_host(*url.host), url.port);
  if (!resolved) return std::unexpected(std::string("Couldn't resolve link host"));
  if (resolved->empty()) return std::unexpected(std::string("Link host didn't resolve"));
  std::vector<util::SocketAddress> checked;
  for (const auto& address : *resolved) {
    // An empty exemption compares unequal to every socket, so without one a blocked address is
    // refused. The comparison covers address text and port together.
    util::SocketAddress socket{address.text(), url.port};
    // One public answer does not make a host safe when another points inside.
    if (is_blocked_address(address) && socket != rules.exempt) {
      return std::unexpected(std::string(refused_address_text));
    }
    checked.push_back(std::move(socket));
  }
  return checked;
}

}  // namespace vlm::ai
