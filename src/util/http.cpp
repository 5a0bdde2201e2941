#include "util/http.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include "util/text.hpp"

namespace vlm::util {

namespace {

void initialise_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view strip_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<SocketAddress> socket_address_of(const sockaddr* address, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text)) == nullptr) return std::nullopt;
    return SocketAddress{text, ntohs(v4->sin_port)};
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text)) == nullptr) return std::nullopt;
    return SocketAddress{text, ntohs(v6->sin6_port)};
  }
  return std::nullopt;
}

// A Location value made absolute against the URL that sent it, as libcurl would follow it.
std::optional<std::string> resolve_reference(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return std::string(raw);
}

// Where a followed redirect goes next.
struct NextHop {
  std::string url;
  std::optional<HttpPin> pin;
};

// What the libcurl callbacks share during one transfer (one hop of a redirect chain).
struct Transfer {
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  const HttpStreamCallbacks* callbacks = nullptr;
  const std::optional<HttpPin>* pin = nullptr;
  const std::vector<std::string>* requested = nullptr;
  bool head_at_header_end = false;  // libcurl follows nothing itself, so the first final head is the one
  HttpResponseHead head;
  bool head_delivered = false;
  bool aborted = false;
  std::optional<std::string> callback_error;
  std::optional<NextHop> next;
  std::size_t body_delivered = 0;
  bool body_cut = false;

  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
    if (char* effective = nullptr;
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      head.url = effective;
    }
    if (!callbacks->on_head) return true;
    auto accepted = callbacks->on_head(head);
    if (!accepted) {
      callback_error = std::move(accepted.error());
      return false;
    }
    return true;
  }

  // At the blank line after a response's headers: false stops the transfer.
  bool headers_complete() {
    if (!head_at_header_end || head_delivered) return true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return true;  // an interim response; the real one follows
    if (request->redirects == Redirects::by_policy && is_redirect_status(status)) {
      // libcurl fills CURLINFO_REDIRECT_URL only once the response is over; the decision is due now.
      if (const auto location = head.header("Location")) {
        std::string target = resolve_reference(requested->back(), *location).value_or(*location);
        RedirectDecision decision = request->redirect_policy ? request->redirect_policy(target, *requested)
                                                             : RedirectDecision{RedirectDecision::Action::stop};
        switch (decision.action) {
          case RedirectDecision::Action::follow:
            // The redirect's body is of no use: drop the connection and go on.
            next = NextHop{std::move(target), std::move(decision.pin)};
            return false;
          case RedirectDecision::Action::fail:
            callback_error = std::move(decision.error);
            return false;
          case RedirectDecision::Action::stop:
            break;
        }
      }
    }
    return deliver_head();
  }
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Every response of a redirect chain (and every 1xx) starts anew; only the last one counts.
  if (line.starts_with("HTTP/")) {
    transfer.head.headers.clear();
    return line.size();
  }
  if (line == "\r\n" || line == "\n") return transfer.headers_complete() ? line.size() : 0;
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    transfer.head.headers.push_back(
        {std::string(strip_spaces(line.substr(0, colon))), std::string(strip_spaces(line.substr(colon + 1)))});
  }
  return line.size();
}

std::size_t on_body_bytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer.deliver_head()) return CURL_WRITEFUNC_ERROR;
  std::size_t taken = length;
  const std::size_t limit = transfer.request->body_limit;
  if (limit > 0) taken = std::min(length, limit - transfer.body_delivered);
  if (transfer.callbacks->on_chunk && taken > 0) {
    auto accepted = transfer.callbacks->on_chunk(std::string_view(data, taken));
    if (!accepted) {
      transfer.callback_error = std::move(accepted.error());
      return CURL_WRITEFUNC_ERROR;
    }
  }
  transfer.body_delivered += taken;
  if (limit > 0 && transfer.body_delivered >= limit) {
    transfer.body_cut = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto attempted = socket_address_of(&address->addr, address->addrlen);
  const bool allowed = !transfer.pin->has_value() || (attempted && *attempted == (*transfer.pin)->address);
  if (transfer.request->on_connection_attempt) {
    transfer.request->on_connection_attempt(attempted.value_or(SocketAddress{}), allowed);
  }
  if (!allowed) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.callbacks->keep_going && !transfer.callbacks->keep_going()) {
    transfer.aborted = true;
    return 1;
  }
  return 0;
}

// Failures before the request could go out at all.
bool is_not_sent(CURLcode code, CURL* curl) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected_us = 0;
      curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &connected_us);
      curl_off_t tcp_us = 0;
      curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &tcp_us);
      return connected_us == 0 && tcp_us == 0;
    }
    default:
      return false;
  }
}

// The CURLOPT_RESOLVE line of a pin; none for an IPv6 literal, which libcurl never looks up (the
// socket veto still holds it to the pinned address).
std::optional<std::string> resolve_entry(const HttpPin& pin) {
  if (pin.host.find(':') != std::string::npos || pin.host.starts_with('[')) return std::nullopt;
  const bool v6 = pin.address.ip.find(':') != std::string::npos;
  return pin.host + ":" + std::to_string(pin.address.port) + ":" + (v6 ? "[" + pin.address.ip + "]" : pin.address.ip);
}

using Clock = std::chrono::steady_clock;

struct HopResult {
  std::expected<HttpResponseHead, HttpStreamError> head;
  std::optional<NextHop> next;
};

HopResult perform_hop(const HttpRequest& request, const HttpStreamCallbacks& callbacks, const std::string& url,
                      const std::optional<HttpPin>& pin, const std::vector<std::string>& requested,
                      std::optional<Clock::time_point> deadline) {
  using Kind = HttpStreamError::Kind;
  const auto failed = [](Kind kind, std::string text) {
    return HopResult{std::unexpected(HttpStreamError{kind, std::move(text)}), std::nullopt};
  };
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return failed(Kind::not_sent, std::string(http_setup_failure));
  CURL* curl = handle.get();

  Transfer transfer;
  transfer.handle = curl;
  transfer.request = &request;
  transfer.callbacks = &callbacks;
  transfer.pin = &pin;
  transfer.requested = &requested;
  transfer.head_at_header_end = request.redirects != Redirects::follow_https;
  transfer.head.url = url;
  char error_text[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, ListDeleter> header_list;
  for (const auto& header : request.headers) {
    const std::string line = header.name + ": " + header.value;
    curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
    if (extended == nullptr) return failed(Kind::not_sent, std::string(http_setup_failure));
    (void)header_list.release();
    header_list.reset(extended);
  }
  std::unique_ptr<curl_slist, ListDeleter> resolve_list;
  if (const auto entry = pin ? resolve_entry(*pin) : std::nullopt) {
    resolve_list.reset(curl_slist_append(nullptr, entry->c_str()));
    if (!resolve_list) return failed(Kind::not_sent, std::string(http_setup_failure));
  }

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body_bytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (request.proxy == ProxyUse::none) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  } else if (const auto parts = parse_url(url); parts && is_loopback_literal(parts->host)) {
    // A proxy from the environment cannot reach this machine's own servers.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }
  if (resolve_list) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve_list.get());
  if (pin || request.on_connection_attempt) {
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
  }
  long connect_ms = static_cast<long>(request.connect_timeout.count());
  long total_ms = static_cast<long>(request.total_timeout.count());
  if (deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) {
      return failed(Kind::not_sent, "Operation timed out after " + std::to_string(total_ms) + " milliseconds");
    }
    total_ms = static_cast<long>(left);
    if (connect_ms > total_ms) connect_ms = total_ms;
  }
  if (connect_ms > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  if (total_ms > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, total_ms);
  if (request.stall_timeout.count() > 0) {
    const auto seconds = std::max<long>(1, static_cast<long>((request.stall_timeout.count() + 999) / 1000));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds);
  }
  if (request.redirects == Redirects::follow_https) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }

  if (callbacks.keep_going) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode code = curl_easy_perform(curl);
  if (transfer.callback_error) return failed(Kind::callback, std::move(*transfer.callback_error));
  if (transfer.aborted) return failed(Kind::callback, "The request was stopped.");
  if (transfer.next) return HopResult{HttpResponseHead{}, std::move(transfer.next)};
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.body_cut)) {
    return failed(is_not_sent(code, curl) ? Kind::not_sent : Kind::transfer,
                  std::string(error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
  }
  if (!transfer.deliver_head()) return failed(Kind::callback, std::move(*transfer.callback_error));
  return HopResult{std::move(transfer.head), std::nullopt};
}

}  // namespace

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& header : headers) {
    if (equal_ignoring_ascii_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::expected<HttpResponseHead, std::string> http_stream(const HttpRequest& request,
                                                         const HttpStreamCallbacks& callbacks) {
  auto head = http_stream_detailed(request, callbacks);
  if (!head) return std::unexpected(std::move(head.error().text));
  return std::move(*head);
}

std::expected<HttpResponseHead, HttpStreamError> http_stream_detailed(const HttpRequest& request,
                                                                      const HttpStreamCallbacks& callbacks) {
  initialise_curl_once();
  std::optional<Clock::time_point> deadline;
  if (request.redirects == Redirects::by_policy && request.total_timeout.count() > 0) {
    deadline = Clock::now() + request.total_timeout;
  }
  std::vector<std::string> requested = {request.url};
  std::optional<HttpPin> pin = request.pin;
  for (;;) {
    auto hop = perform_hop(request, callbacks, requested.back(), pin, requested, deadline);
    if (!hop.next) return std::move(hop.head);
    requested.push_back(std::move(hop.next->url));
    pin = std::move(hop.next->pin);
  }
}

std::expected<HttpResponse, std::string> http_fetch(const HttpRequest& request, std::size_t max_body_bytes) {
  std::string body;
  HttpStreamCallbacks callbacks;
  callbacks.on_chunk = [&](std::string_view chunk) -> std::expected<void, std::string> {
    if (chunk.size() > max_body_bytes - body.size()) {
      return std::unexpected("The response from " + request.url + " is larger than " + std::to_string(max_body_bytes) +
                             " bytes.");
    }
    body.append(chunk);
    return {};
  };
  auto head = http_stream(request, callbacks);
  if (!head) return std::unexpected(std::move(head.error()));
  return HttpResponse{std::move(*head), std::move(body)};
}

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::expected<UrlParts, std::string> parse_url(const std::string& url) {
  initialise_curl_once();
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::unexpected(std::string("Couldn't parse the address."));
  if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK) {
    return std::unexpected("\"" + url + "\" is not a valid address: " + curl_url_strerror(code));
  }
  const auto part = [&](CURLUPart which) -> std::string {
    char* raw = nullptr;
    if (curl_url_get(handle.get(), which, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
    std::unique_ptr<char, CurlTextDeleter> owned(raw);
    return std::string(raw);
  };
  UrlParts parts{ascii_lowercase(part(CURLUPART_SCHEME)), part(CURLUPART_HOST)};
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  if (parts.host.empty()) return std::unexpected("\"" + url + "\" is not a valid address: it names no host");
  return parts;
}

bool is_loopback_literal(std::string_view host) { return host == "127.0.0.1" || host == "::1"; }

}  // namespace vlm::util
