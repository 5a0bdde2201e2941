#include "ai/link_preview_url.hpp"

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
    case CURLUE_UNSUPPORTED_SCHEME:
      return "Not an http(s) URL";
    default:
      return curl_url_strerror(code);
  }
}

// Host names compare without case; the normalised form is the lower-case one.
void lowercase_host(CURLU* url) {
  const auto host = get_part(url, CURLUPART_HOST);
  if (!host) return;
  const std::string lowered = util::ascii_lowercase(*host);
  if (lowered != *host) curl_url_set(url, CURLUPART_HOST, lowered.c_str(), 0);
}

}  // namespace

std::expected<LinkUrl, std::string> parse_link_url(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return std::unexpected(std::string("out of memory"));
  const std::string owned(text);
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0); code != CURLUE_OK) {
    return std::unexpected(parse_error_text(code));
  }
  lowercase_host(url.get());
  LinkUrl link;
  link.text = get_part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT).value_or(owned);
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

std::optional<std::string> resolve_link_reference(std::string_view base, std::string_view reference) {
  UrlHandle url(curl_url());
  if (!url) return std::nullopt;
  const std::string base_text(base);
  const std::string reference_text(reference);
  if (curl_url_set(url.get(), CURLUPART_URL, base_text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting a URL on a handle that holds one resolves it as a relative reference.
  if (curl_url_set(url.get(), CURLUPART_URL, reference_text.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return std::nullopt;
  }
  return get_part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
}

std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

}  // namespace vlm::ai
