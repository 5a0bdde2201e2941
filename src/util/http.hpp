#pragma once
// The one HTTP client of the application, over libcurl: a request in, the response head and body
// out, either buffered or chunk by chunk as it arrives. Redirects are followed only when asked.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::util {

struct HttpHeader {
  std::string name;
  std::string value;
};

enum class Redirects {
  refuse,        // a 3xx answer is the response
  follow_https,  // follow up to `max_redirects`, to https:// addresses only
  // Ask `HttpRequest::redirect_policy` about each 301, 302, 303, 307 or 308 with a Location, as
  // soon as its head is complete; each followed hop is a new request of ours (meant for GET).
  by_policy,
};

// A numeric IP address (IPv6 without brackets) and a port.
struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;

  bool operator==(const SocketAddress&) const = default;
};

// The request's host connects to `address` and nowhere else: no name lookup, and every socket to
// another address is refused, so what the caller checked is what gets connected to.
struct HttpPin {
  std::string host;
  SocketAddress address;
};

struct RedirectDecision {
  enum class Action {
    follow,  // request the target next
    stop,    // the redirect response is the response
    fail,    // the request ends with `error`
  };
  Action action = Action::stop;
  std::optional<HttpPin> pin;  // follow: where the target's host connects
  std::string error;
};

// Called with the absolute target of a redirect response and the URLs requested so far, the first
// request's URL first.
using RedirectPolicy =
    std::function<RedirectDecision(const std::string& target, const std::vector<std::string>& requested)>;

enum class ProxyUse {
  environment,  // libcurl's default: the proxy variables of the environment
  none,         // always connect directly
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;  // sent when not empty
  // Zero means no limit of ours (libcurl's connect default then applies to connecting).
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  // Fails the transfer when no byte arrives for this long (whole seconds); zero: never.
  std::chrono::milliseconds stall_timeout{0};
  Redirects redirects = Redirects::refuse;
  long max_redirects = 5;
  // With `Redirects::by_policy`: its decisions; one `total_timeout` covers the whole chain.
  RedirectPolicy redirect_policy;
  std::optional<HttpPin> pin;  // of the first request; the policy gives each redirect target its own
  ProxyUse proxy = ProxyUse::environment;
  // Sees every socket libcurl wants to open, and whether the pin let it.
  std::function<void(const SocketAddress& address, bool allowed)> on_connection_attempt;
  // Non-zero: once this many body bytes have been handed on, reading stops and the transfer
  // succeeds with the body cut there.
  std::size_t body_limit = 0;
};

struct HttpResponseHead {
  long status = 0;
  std::string url;  // the URL that gave this response (the last of a redirect chain)
  // Of the final response, in arrival order; a folded line is joined to the field it continues,
  // with one space.
  std::vector<HttpHeader> headers;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

// A callback's error stops the transfer and becomes the result unchanged.
struct HttpStreamCallbacks {
  // Once, before the first body chunk (or after the transfer when the body is empty); when libcurl
  // follows no redirect itself, as soon as the final response's headers are complete.
  std::function<std::expected<void, std::string>(const HttpResponseHead&)> on_head;
  // Once per chunk of the body as libcurl delivers it, decoded from any transfer encoding.
  std::function<std::expected<void, std::string>(std::string_view chunk)> on_chunk;
  // Asked about once a second during the whole transfer, even while no byte arrives; false aborts
  // it at once.
  std::function<bool()> keep_going;
};

// Why a streamed request ended without a complete response.
struct HttpStreamError {
  enum class Kind {
    not_set_up,  // the request could not be set up: no libcurl handle, no memory, an option refused
    not_sent,    // no connection: name resolution, connect, TLS handshake or connect time-out
    callback,    // a callback's error (the redirect policy's included), or keep_going said stop
    transfer,    // the exchange broke off after the request went out
  };
  Kind kind = Kind::transfer;
  std::string text;  // libcurl's text, or the callback's error unchanged
};

// As http_stream, telling the kinds of failure apart.
std::expected<HttpResponseHead, HttpStreamError> http_stream_detailed(const HttpRequest& request,
                                                                      const HttpStreamCallbacks& callbacks);

// The result of a request that could not even be set up (libcurl gave no handle or no memory).
inline constexpr std::string_view http_setup_failure = "Couldn't set up the HTTP request.";

// Runs the request, handing the response to the callbacks. Transport failures are libcurl's text.
std::expected<HttpResponseHead, std::string> http_stream(const HttpRequest& request,
                                                         const HttpStreamCallbacks& callbacks);

// Runs the request and keeps the body, refusing one longer than `max_body_bytes`.
std::expected<HttpResponse, std::string> http_fetch(const HttpRequest& request, std::size_t max_body_bytes);

// The standard reason phrase of a status code ("Not Found"), empty for a code without one.
std::string_view http_reason_phrase(long status);

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6
};

// Splits an absolute URL; the error names what is wrong with it.
std::expected<UrlParts, std::string> parse_url(const std::string& url);

// True for 127.0.0.1 and ::1 given as literals.
bool is_loopback_literal(std::string_view host);

}  // namespace vlm::util
