#include "ai/link_preview_url.hpp"

#include <algorithm>
#include <charconv>
#include <memory>

#include <curl/curl.h>

#include "util/text.hpp"

namespace vlm::ai {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> get_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return std::string(raw);
}

std::string parse_error_text(CURLUcode code) {
  switch (code) {
    case CURLUE_BAD_SCHEME:
      return "relative URL without a base";
    case CURLUE_BAD_PORT_NUMBER:
      return "invalid port number";
    case CURLUE_NO_HOST:
      return "empty host";
    case CURLUE_BAD_HOSTNAME:
      return "invalid domain character";
    case CURLUE_BAD_IPV6:
      return "invalid IPv6 address";
    case CURLUE_UNSUPPORTED_SCHEME:
      return "Not an http(s) URL";
    default:
      return curl_url_strerror(code);
  }
}

// Links are written the way browsers read them, and libcurl's parser is stricter than that. So a
// link first takes the form a browser would request: C0 controls and spaces at either end and
// tabs and line breaks anywhere dropped, "\" read as "/" before the query, and what may not stand
// raw in a part percent-encoded as UTF-8 with that part's set. libcurl then checks and normalises
// host and port.
std::string without_outer_space_and_breaks(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

enum class UrlPart { userinfo, path, query, fragment };

bool must_encode(unsigned char c, UrlPart part) {
  if (c < 0x20 || c > 0x7E) return true;
  std::string_view also;
  switch (part) {
    case UrlPart::fragment:
      also = " \"<>`";
      break;
    case UrlPart::query:
      also = " \"#<>'";
      break;
    case UrlPart::path:
      also = " \"#<>?`{}";
      break;
    case UrlPart::userinfo:
      also = " \"#<>?`{}/:;=@[\\]^|";
      break;
  }
  return also.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string encoded(std::string_view text, UrlPart part) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (must_encode(c, part)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The scheme that starts the text (letters, digits, "+", "-", "." after a first letter, then ":").
std::optional<std::string> scheme_of(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(text.front())) return std::nullopt;
  for (const char c : text.substr(0, colon)) {
    if (!is_ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return util::ascii_lowercase(text.substr(0, colon));
}

bool has_authority_rules(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// Path, query and fragment of a reference, each encoded with its own set.
std::string encoded_path_query_fragment(std::string_view tail) {
  const auto hash = tail.find('#');
  const std::string_view before = tail.substr(0, hash);
  const auto question = before.find('?');
  std::string path(before.substr(0, question));
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string out = encoded(path, UrlPart::path);
  // GCC 12 sees an overlapping copy inside std::string's operator+ here, which cannot happen (a
  // false positive of its -Wrestrict, fixed in GCC 13).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  if (question != std::string_view::npos) out += "?" + encoded(before.substr(question + 1), UrlPart::query);
  if (hash != std::string_view::npos) out += "#" + encoded(tail.substr(hash + 1), UrlPart::fragment);
#pragma GCC diagnostic pop
  return out;
}

// "//userinfo@host:port/path?query#fragment" after the scheme, in the form above.
std::expected<std::string, std::string> encoded_hierarchy(std::string_view rest) {
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const auto authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  std::string out = "//";
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    out += encoded(userinfo.substr(0, colon), UrlPart::userinfo);
    // GCC 12 sees an overlapping copy inside std::string's operator+ here, which cannot happen (a
    // false positive of its -Wrestrict, fixed in GCC 13).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    if (colon != std::string_view::npos) out += ":" + encoded(userinfo.substr(colon + 1), UrlPart::userinfo);
#pragma GCC diagnostic pop
    out += '@';
    authority.remove_prefix(at + 1);
  }
  if (authority.empty()) return std::unexpected(std::string("empty host"));
  out += authority;
  out += encoded_path_query_fragment(tail);
  return out;
}

std::expected<std::string, std::string> browser_form(std::string_view text) {
  const std::string trimmed = without_outer_space_and_breaks(text);
  const auto scheme = scheme_of(trimmed);
  if (!scheme) return std::unexpected(std::string("relative URL without a base"));
  const std::string_view rest = std::string_view(trimmed).substr(scheme->size() + 1);
  // Other schemes are never fetched; libcurl tells whether it knows them.
  if (!has_authority_rules(*scheme)) return *scheme + ":" + std::string(rest);
  auto hierarchy = encoded_hierarchy(rest);
  if (!hierarchy) return std::unexpected(hierarchy.error());
  return *scheme + ":" + *hierarchy;
}

// Host names compare without case; the normalised form is the lower-case one.
void lowercase_host(CURLU* url) {
  const auto host = get_part(url, CURLUPART_HOST);
  if (!host) return;
  const std::string lowered = util::ascii_lowercase(*host);
  if (lowered != *host) curl_url_set(url, CURLUPART_HOST, lowered.c_str(), 0);
}

std::expected<LinkUrl, std::string> parse_once(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return std::unexpected(std::string("out of memory"));
  const auto owned = browser_form(text);
  if (!owned) return std::unexpected(owned.error());
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, owned->c_str(), 0); code != CURLUE_OK) {
    // A browser reads any other scheme's address without complaint; it is just not a web link.
    if (!has_authority_rules(scheme_of(*owned).value_or(""))) return std::unexpected(std::string("Not an http(s) URL"));
    return std::unexpected(parse_error_text(code));
  }
  lowercase_host(url.get());
  LinkUrl link;
  link.text = get_part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT).value_or(*owned);
  // libcurl decodes a host's escapes ("h%aa" is the byte AA): a host that is no UTF-8 text is no
  // name at all.
  if (!util::is_valid_utf8(link.text)) return std::unexpected(std::string("invalid domain character"));
  link.scheme = util::ascii_lowercase(get_part(url.get(), CURLUPART_SCHEME).value_or(""));
  link.host = get_part(url.get(), CURLUPART_HOST);
  if (link.host && link.host->empty()) link.host.reset();
  if (const auto port = get_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (error == std::errc() && end == port->data() + port->size()) link.port = value;
  }
  return link;
}

}  // namespace

std::expected<LinkUrl, std::string> parse_link_url(std::string_view text) {
  // One pass may leave a form that reads differently again: "http:%35" gives "http://5/", whose
  // host then reads as the address 0.0.0.5. Parse the output until it stays what it is.
  constexpr int max_passes = 4;
  auto link = parse_once(text);
  for (int pass = 1; link && pass < max_passes; ++pass) {
    auto again = parse_once(link->text);
    if (!again) return again;
    if (again->text == link->text) return link;
    link = std::move(again);
  }
  if (!link) return link;
  return std::unexpected(std::string("invalid domain character"));
}

std::optional<std::string> resolve_link_reference(std::string_view base, std::string_view reference) {
  const auto base_link = parse_link_url(base);
  if (!base_link) return std::nullopt;
  const std::string trimmed = without_outer_space_and_breaks(reference);
  const auto absolute = [](const std::string& text) -> std::optional<std::string> {
    auto link = parse_link_url(text);
    if (!link) return std::nullopt;
    return link->text;
  };
  // An absolute reference, or one that names its own host, is a link of its own: its host is
  // normalised as the link's is.
  if (scheme_of(trimmed)) return absolute(trimmed);
  const bool authority_rules = has_authority_rules(base_link->scheme);
  const auto slash = [&](std::size_t at) {
    return trimmed.size() > at && (trimmed[at] == '/' || (authority_rules && trimmed[at] == '\\'));
  };
  if (slash(0) && slash(1)) return absolute(base_link->scheme + ":" + trimmed);

  UrlHandle url(curl_url());
  if (!url) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, base_link->text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // An empty reference is the base itself, without its fragment.
  if (trimmed.empty()) {
    curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  } else {
    // Setting a URL on a handle that holds one resolves it as a relative reference.
    const std::string relative = authority_rules ? encoded_path_query_fragment(trimmed) : trimmed;
    if (curl_url_set(url.get(), CURLUPART_URL, relative.c_str(), 0) != CURLUE_OK) return std::nullopt;
  }
  // The joined form is normalised as any link is, so it reads back as itself.
  const auto joined = get_part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!joined) return std::nullopt;
  return absolute(*joined);
}

std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

}  // namespace vlm::ai
