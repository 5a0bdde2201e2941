/*
 * Fetches the page behind a link and builds its preview card, with the picture replaced by the
 * result of messages::preview_picture_url. fetch_link_preview checks the link, pins the connection
 * to a checked address, collects the body and hands it to preview_of_page, which extracts the card
 * and spends the remaining time on fetch_preview_picture. Both requests send their redirects
 * through link_redirect_policy, so a new target is resolved, checked and pinned before it is
 * followed. A failed page yields an error text; a failed picture just drops out of the card, which
 * is an error only if there is no title either.
 */
#include "ai/link_preview_fetch.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include "messages/picture_handover.hpp"
#include "util/text.hpp"

// Test builds let one loopback address through, so a stand-in server can answer.
#ifndef VLM_LINK_PREVIEW_TEST_SEAM
#define VLM_LINK_PREVIEW_TEST_SEAM 0
#endif

namespace vlm::ai {

namespace {

constexpr std::size_t max_requests = 5;  // the link and four redirect targets

// The comparison is exact, so the scheme has to arrive in lower case.
bool is_web_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

std::string for_url(std::string_view what, const std::string& url) {
  return std::string(what) + " for url (" + url + ")";
}

// Any byte but a tab or visible ASCII makes the value unreadable, as if it were absent.
std::string content_type_text(const util::HttpResponseHead& head) {
  auto value = head.header("Content-Type");
  // An empty result is refused by both users of this function: it contains no "html" and equals no
  // picture type.
  if (!value) return {};
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return {};
  }
  return *value;
}

// No value means the response made no usable claim, not that it is small; the limits on the
// received body then have to do the work.
std::optional<std::uint64_t> announced_length(const util::HttpResponseHead& head) {
  const auto value = head.header("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  // The whole value must be digits: "12,12" stops at the comma and counts as no length, as does a
  // number too large for 64 bits.
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

std::optional<util::SocketAddress> exempt_from_environment() {
  // With the seam at 0 the function ends here and the environment is not read.
  if (!VLM_LINK_PREVIEW_TEST_SEAM) return std::nullopt;
  const char* value = std::getenv("VELMARINTH_LINK_PREVIEW_ALLOW");
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto address = IpAddress::parse(text.substr(0, colon));
  if (!address || address->family != IpAddress::Family::v4) return std::nullopt;
  std::uint16_t port = 0;
  const auto digits = text.substr(colon + 1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The 16-bit target makes from_chars reject a port such as 70000, and trailing characters or
  // port 0 are refused too.
  if (error != std::errc() || end != digits.data() + digits.size() || port == 0) return std::nullopt;
  // The address is written out again by text(), the same form check_link_address produces, so the
  // two compare equal as strings.
  return util::SocketAddress{address->text(), port};
}

// Pictures the web view shows in an <img> without running anything; SVG is left out.
constexpr std::array<std::string_view, 4> picture_types = {"image/png", "image/jpeg", "image/gif", "image/webp"};

std::optional<std::string> picture_type(const util::HttpResponseHead& head) {
  std::string type = content_type_text(head);
  // Parameters are cut off first: "Image/PNG; q=1" becomes "Image/PNG", then "image/png" after
  // lowering. Without a semicolon, find gives npos and substr keeps the whole value.
  type = std::string(util::trim(type.substr(0, type.find(';'))));
  std::ranges::transform(type, type.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  for (const auto known : picture_types) {
    if (type == known) return type;
  }
  return std::nullopt;
}

// The page's picture, fetched as the page was (checked, pinned addresses; the same redirect
// rule), so the web view never resolves or connects to a host itself. None for any failure.
std::optional<std::string> fetch_preview_picture(const std::string& url, const LinkFetchSettings& settings,
                                                 std::chrono::milliseconds time_left) {
  // The page may have used up the limit: 6100 ms spent out of 6000 leaves -100, and no request is
  // made.
  if (time_left <= std::chrono::milliseconds::zero()) return std::nullopt;
  const auto link = parse_link_url(url);
  if (!link || !is_web_scheme(link->scheme) || !link->host) return std::nullopt;
  // The picture's host can differ from the page's, so the page's own check says nothing about it.
  const auto checked = check_link_address(*link, settings.address_rules);
  if (!checked) return std::nullopt;

  util::HttpRequest request;
  request.url = link->text;
  request.headers = {{"User-Agent", std::string(link_user_agent)}};
  request.total_timeout = time_left;
  request.redirects = util::Redirects::by_policy;
  request.pin = util::HttpPin{*link->host, checked->front()};
  request.proxy = util::ProxyUse::none;
  request.on_connection_attempt = settings.on_connection_attempt;
  request.redirect_policy = [&](const std::string& target, const std::vector<std::string>& requested) {
    return link_redirect_policy(target, requested, settings.address_rules);
  };
  // One byte past the limit tells a cut picture from a whole one.
  request.body_limit = settings.max_picture_bytes + 1;

  std::optional<std::string> type;
  std::string body;
  util::HttpStreamCallbacks callbacks;
  callbacks.on_head = [&](const util::HttpResponseHead& head) -> std::expected<void, std::string> {
    if (head.status < 200 || head.status > 299) return std::unexpected(std::string("status"));
    type = picture_type(head);
    if (!type) return std::unexpected(std::string("type"));
    // An announced oversize is refused before the body is read; a response without a usable length
    // is caught by the size test after the transfer.
    if (const auto length = announced_length(head); length && *length > settings.max_picture_bytes) {
      return std::unexpected(std::string("size"));
    }
    return {};
  };
  callbacks.on_chunk = [&](std::string_view chunk) -> std::expected<void, std::string> {
    body.append(chunk);
    return {};
  };
  // With the default limit a body of 2,097,152 bytes passes and one of 2,097,153 is refused,
  // whether or not more would have followed.
  if (!util::http_stream(request, callbacks) || !type || body.empty() || body.size() > settings.max_picture_bytes) {
    return std::nullopt;
  }
  // Checked and reduced to the card as a message's pictures are: the type and byte count say
  // nothing of the pixels the web view would decode.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  return messages::preview_picture_url(*type, bytes);
}

// The page's card, its picture fetched in what is left of the time limit.
std::expected<LinkPreview, std::string> preview_of_page(std::string body, const std::string& url,
                                                        const LinkFetchSettings& settings,
                                                        std::chrono::steady_clock::time_point started) {
  // After redirects this is the address the page really came from, and the one the metadata is
  // read against. The raw text serves if it doesn't parse.
  const auto final_link = parse_link_url(url);
  const std::string final_url = final_link ? final_link->text : url;
  // The cut counts bytes and may split a multi-byte character, so it comes before the conversion
  // by utf8_lossy.
  if (body.size() > settings.max_page_bytes) body.resize(settings.max_page_bytes);
  LinkPreview preview = extract_link_preview(util::utf8_lossy(body), final_url);
  if (preview.image_url) {
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Assigning the result even on failure clears the remote address, so the web view is not left
    // with a URL to load. If the page took 1500 ms of 6000, the picture gets 4500.
    preview.image_url = fetch_preview_picture(*preview.image_url, settings, settings.time_limit - spent);
  }
  // A description alone is not enough for a card.
  if (!preview.title && !preview.image_url) return std::unexpected(std::string("No usable preview metadata found"));
  return preview;
}

}  // namespace

LinkFetchSettings link_fetch_settings() {
  LinkFetchSettings settings;
  settings.address_rules.exempt = exempt_from_environment();
  return settings;
}

util::RedirectDecision link_redirect_policy(const std::string& target, const std::vector<std::string>& requested,
                                            const LinkAddressRules& rules) {
  using Action = util::RedirectDecision::Action;
  // Stopping comes before parsing and lookup, so the redirect after the fifth request is not
  // judged by its target. Its own response becomes the final one, and the callers' on_head refuses
  // it for its status.
  if (requested.size() >= max_requests) return {Action::stop};
  auto parsed = parse_link_url(target);
  if (!parsed) return {Action::fail, std::nullopt, parsed.error()};
  auto checked = check_link_address(*parsed, rules);
  if (!checked) return {Action::fail, std::nullopt, checked.error()};
  if (!is_web_scheme(parsed->scheme)) return {Action::fail, std::nullopt, "Not an http(s) URL"};
  // The host has a value here, and the list a first element, because check_link_address fails
  // without either.
  return {Action::follow, util::HttpPin{*parsed->host, checked->front()}, {}};
}

std::expected<LinkPreview, std::string> fetch_link_preview(std::string_view url, const LinkFetchSettings& settings) {
  // Read before the lookup, so time spent resolving the host also shortens what remains for the
  // picture.
  const auto started = std::chrono::steady_clock::now();
  auto link = parse_link_url(url);
  if (!link) return std::unexpected(link.error());
  // The scheme is tested before the lookup, so a link that could not be fetched anyway causes no
  // resolver call.
  if (!is_web_scheme(link->scheme)) return std::unexpected(std::string("Not an http(s) URL"));
  if (!link->host) return std::unexpected(std::string("URL has no host"));
  auto checked = check_link_address(*link, settings.address_rules);
  if (!checked) return std::unexpected(checked.error());

  // What the client's text names: the request that failed and how far it got.
  std::string current_url = link->text;
  bool head_arrived = false;
  // Set when the error text was chosen here, in a callback, rather than by the HTTP client; the
  // error handling at the end relies on it.
  bool our_text = false;
  const auto ours = [&](std::string text) {
    our_text = true;
    return std::unexpected(std::move(text));
  };

  util::HttpRequest request;
  request.url = link->text;
  request.headers = {{"User-Agent", std::string(link_user_agent)}};
  request.total_timeout = settings.time_limit;
  request.redirects = util::Redirects::by_policy;
  request.pin = util::HttpPin{*link->host, checked->front()};
  // An environment proxy would make the connection, and resolve the name, itself.
  request.proxy = util::ProxyUse::none;
  request.on_connection_attempt = settings.on_connection_attempt;
  // There is no extra byte here as there is for pictures: a page cut at the limit is still used,
  // since its beginning may hold the metadata.
  request.body_limit = settings.max_page_bytes;
  request.redirect_policy = [&](const std::string& target, const std::vector<std::string>& requested) {
    auto decision = link_redirect_policy(target, requested, settings.address_rules);
    if (decision.action == util::RedirectDecision::Action::fail) {
      our_text = true;
      // This replaces the policy's specific reason, so the caller learns which request was
      // redirected but not why the target was refused. If A redirects to a blocked B, the text
      // names A.
      decision.error = for_url("error following redirect", requested.back());
    } else if (decision.action == util::RedirectDecision::Action::follow) {
      // From here on a transport failure is reported against the redirect target instead of the
      // original link.
      current_url = target;
    }
    return decision;
  };

  std::string body;
  util::HttpStreamCallbacks callbacks;
  callbacks.on_head = [&](const util::HttpResponseHead& head) -> std::expected<void, std::string> {
    head_arrived = true;
    if (head.status < 200 || head.status > 299) {
      const auto phrase = util::http_reason_phrase(head.status);
      // If no phrase is known for a status such as 799, the text reads "HTTP 799 <unknown status
      // code>".
      return ours("HTTP " + std::to_string(head.status) + " " +
                  std::string(phrase.empty() ? std::string_view("<unknown status code>") : phrase));
    }
    // A substring test accepts "text/html; charset=utf-8" as well as "application/xhtml+xml"; a
    // missing type is refused.
    if (content_type_text(head).find("html") == std::string::npos) return ours("Not an HTML page");
    if (const auto length = announced_length(head); length && *length > settings.max_page_bytes) {
      return ours("Page too large");
    }
    return {};
  };
  callbacks.on_chunk = [&](std::string_view chunk) -> std::expected<void, std::string> {
    body.append(chunk);
    return {};
  };

  auto head = util::http_stream_detailed(request, callbacks);
  if (!head) {
    // This test has to come first: a refusal in on_head also sets head_arrived, and would
    // otherwise be reported as a body error with its own text lost.
    if (our_text) return std::unexpected(std::move(head.error().text));
    if (head.error().kind == util::HttpStreamError::Kind::not_set_up) {
      return std::unexpected(std::string("builder error"));
    }
    return std::unexpected(
        for_url(head_arrived ? "request or response body error" : "error sending request", current_url));
  }

  return preview_of_page(std::move(body), head->url, settings, started);
}

}  // namespace vlm::ai
