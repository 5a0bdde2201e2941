#pragma once
// Web addresses of link previews, through libcurl's URL parser: parsing and normalising a link,
// its port, and joining a page's relative references onto the address that served it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vlm::ai {

struct LinkUrl {
  std::string text;                 // normalised: lower-case scheme and host, no default port
  std::string scheme;               // lower case
  std::optional<std::string> host;  // as the URL writes it, IPv6 in brackets
  std::uint16_t port = 80;          // explicit, else the scheme's default, else 80
};

// Parses an absolute URL. The error is the parser's text ("relative URL without a base",
// "invalid port number", "empty host", ...); a well-formed address of a scheme the parser does
// not know fails with "Not an http(s) URL".
std::expected<LinkUrl, std::string> parse_link_url(std::string_view text);

// Resolves `reference` against `base` as a browser would: an absolute reference stays as it is,
// a relative one is completed from the base. None when either cannot be parsed.
std::optional<std::string> resolve_link_reference(std::string_view base, std::string_view reference);

// The host without the brackets of an IPv6 literal, as the resolver wants it.
std::string bare_host(std::string_view host);

}  // namespace vlm::ai
