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

// Parses an absolute URL as a browser reads it: spaces and controls at either end and line breaks
// anywhere are dropped, and raw text in the user, path, query and fragment is percent-encoded (as
// UTF-8, upper-case hex), so the text is the form a browser would request. The error is the
// parser's text ("relative URL without a base", "invalid port number", "empty host", "invalid
// domain character", ...); a well-formed address of a scheme the parser does not know fails with
// "Not an http(s) URL". A host outside ASCII is not converted to its ASCII form: the resolver is
// handed it as written.
std::expected<LinkUrl, std::string> parse_link_url(std::string_view text);

// Resolves `reference` against `base` as a browser would: an absolute reference is parsed as a
// link of its own (its host lower-cased), a relative one is completed from the base, both encoded
// as above. None when either cannot be parsed.
std::optional<std::string> resolve_link_reference(std::string_view base, std::string_view reference);

// The host without the brackets of an IPv6 literal, as the resolver wants it.
std::string bare_host(std::string_view host);

}  // namespace vlm::ai
