/*
 * Runs HTTP requests through libcurl, with a new easy handle for each hop, and streams the answer
 * to the caller's callbacks. http_fetch gathers a bounded body on top of http_stream, which
 * reduces the errors of http_stream_detailed to their text. The latter repeats perform_hop for as
 * long as the redirect policy names a next address. Within a hop the libcurl callbacks share one
 * Transfer, where they note why they stopped, and hop_outcome reads those notes before it looks at
 * libcurl's own code. URL parsing and the status phrases stand beside this path.
 */
#include "util/http.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/text.hpp"

namespace vlm::util {

namespace {

// Callers that arrive together wait here until the first has finished the global set-up. Both
// requests and parse_url come through it, as either may be the first use of libcurl.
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

// The end also loses CR and LF, because libcurl hands over header lines with their line break: "
// text/html\r\n" becomes "text/html".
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
// Text that libcurl allocates has to go back through curl_free, not through free or delete.
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// Other 3xx codes, such as 300 and 304, are not put to the redirect policy and are delivered as
// ordinary responses.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The length is checked before each cast, so a short address is never read past its end. Ports
// arrive in network byte order: the bytes 0x01 0xBB are 443. An address of another family gives
// nothing, which open_socket refuses under a pin.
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
  // Setting a relative reference on a handle that already holds a URL resolves it against that
  // URL: with the base path /a/b, "c" becomes /a/c. CURLU_URLENCODE lets a reference with spaces
  // through by encoding them.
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
  // Empty leaves the next hop unpinned; the pin of the hop before is not carried over.
  std::optional<HttpPin> pin;
};

// What the libcurl callbacks share during one transfer (one hop of a redirect chain).
struct Transfer {
  // The pointers are borrowed from perform_hop and its caller, and have to stay valid until the
  // transfer is over. `pin` points to an optional that may itself be empty.
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  const HttpStreamCallbacks* callbacks = nullptr;
  const std::optional<HttpPin>* pin = nullptr;
  const std::vector<std::string>* requested = nullptr;
  bool head_at_header_end = false;  // libcurl follows nothing itself, so the first final head is the one
  HttpResponseHead head;
  bool head_delivered = false;
  bool in_head = false;  // between a status line and the blank line after its fields
  // Past a final head: what libcurl still hands the header callback are a chunked body's trailer
  // fields, until a redirect that libcurl follows itself starts the next response.
  bool past_final_head = false;
  // libcurl's redirect count when the final head ended; a higher count later shows that it has
  // moved on to another response.
  long redirects_at_final_head = 0;
  bool aborted = false;
  std::optional<std::string> callback_error;
  std::optional<NextHop> next;
  // Never exceeds a set body_limit, so the subtraction in on_body_bytes can't wrap.
  std::size_t body_delivered = 0;
  // Marks the write error that ends a transfer at body_limit as intended, so that hop_outcome
  // counts it as a success.
  bool body_cut = false;

  bool deliver_head() {
    if (head_delivered) return true;
    // Set before on_head runs, so the caller sees one head at most, even when it refuses it. Later
    // calls return true; the refusal itself stays in callback_error.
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

  void final_head_ended() {
    // The call comes again with each piece of the body; only the first may record the count, or a
    // followed redirect could go unnoticed.
    if (past_final_head) return;
    past_final_head = true;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &redirects_at_final_head);
  }

  // A status line after a final head begins a response only once libcurl has followed a redirect;
  // before that it is a trailer field's line like any other.
  bool starts_next_response(std::string_view line) {
    if (!line.starts_with("HTTP/")) return false;
    // After "100 Continue" no final head has been seen and the interim head is closed, so the next
    // status line counts. Inside an open head the same text is just a field line.
    if (!past_final_head) return !in_head;
    long redirects = 0;
    curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &redirects);
    return redirects != redirects_at_final_head;
  }

  // At the blank line after a response's headers: false stops the transfer.
  bool headers_complete() {
    // When libcurl follows redirects itself, a head may belong to a response it is about to leave.
    // Delivery then waits for the first body bytes or for hop_outcome.
    if (!head_at_header_end || head_delivered) return true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return true;  // an interim response; the real one follows
    if (request->redirects == Redirects::by_policy && is_redirect_status(status)) {
      // libcurl fills CURLINFO_REDIRECT_URL only once the response is over; the decision is due now.
      if (const auto location = head.header("Location")) {
        // The last entry of `requested` is the address of this hop. A Location that can't be
        // resolved reaches the policy as it was sent.
        std::string target = resolve_reference(requested->back(), *location).value_or(*location);
        // Without a policy the redirect is not followed, and its own response goes to the caller.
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
  // The data does not end in a null byte, so its length comes from the two counts.
  const std::string_view line(data, size * count);
  // Every response of a redirect chain (and every 1xx) starts anew; only the last one counts. A
  // field line inside a head is a field whatever it begins with.
  if (transfer.starts_next_response(line)) {
    transfer.head.headers.clear();
    transfer.in_head = true;
    transfer.past_final_head = false;
    return line.size();
  }
  // Trailer fields are not the head's: a redirect is decided, and a head delivered, on the head
  // alone, so a Location or a status line sent after the body changes neither.
  if (transfer.past_final_head) return line.size();
  if (line == "\r\n" || line == "\n") {
    transfer.in_head = false;
    // An interim 1xx head must not count as final, or the status line of the real response would
    // be passed over as a trailer.
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 100 || status >= 200) transfer.final_head_ended();
    // Any count other than the line's length makes libcurl end the transfer with a write error;
    // the reason is already in the Transfer.
    return transfer.headers_complete() ? line.size() : 0;
  }
  // A line that begins with white space continues the field before it (obs-fold), read with one
  // space for the line break; it is never a field of its own.
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // "X: a" followed by "  b" is stored as "a b". A continuation with no field before it is
    // dropped.
    if (const auto more = strip_spaces(line); !more.empty() && !transfer.head.headers.empty()) {
      auto& value = transfer.head.headers.back().value;
      if (!value.empty()) value.push_back(' ');
      value.append(more);
    }
    return line.size();
  }
  // Only the first colon splits the line, so a value such as "12:30" stays whole. A line without a
  // colon is left out.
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
  // A head that ended other than at a blank line of its own (libcurl ends it at any line that
  // begins with CR) is complete all the same once its body begins.
  transfer.in_head = false;
  // These steps run for every piece of the body but take effect only once. When libcurl follows
  // redirects, deliver_head is what hands over the head here.
  transfer.final_head_ended();
  if (!transfer.headers_complete() || !transfer.deliver_head()) return CURL_WRITEFUNC_ERROR;
  std::size_t taken = length;
  const std::size_t limit = transfer.request->body_limit;
  // With a limit of 10 and 8 bytes delivered, a piece of 5 is cut to 2. A limit of 0 means no
  // limit.
  if (limit > 0) taken = std::min(length, limit - transfer.body_delivered);
  if (transfer.callbacks->on_chunk && taken > 0) {
    auto accepted = transfer.callbacks->on_chunk(std::string_view(data, taken));
    if (!accepted) {
      transfer.callback_error = std::move(accepted.error());
      return CURL_WRITEFUNC_ERROR;
    }
  }
  transfer.body_delivered += taken;
  // Reaching the limit exactly also stops the transfer, without waiting to learn whether more
  // would come.
  if (limit > 0 && transfer.body_delivered >= limit) {
    transfer.body_cut = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // libcurl expects the full length back; anything less counts as a failed write.
  return length;
}

// Asked for each address libcurl is about to connect to. With a pin, only the pinned IP text and
// port get a socket; without one, every address passes and the hook serves only to report the
// attempt.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& transfer = *static_cast<Transfer*>(user);
  const auto attempted = socket_address_of(&address->addr, address->addrlen);
  const bool allowed = !transfer.pin->has_value() || (attempted && *attempted == (*transfer.pin)->address);
  if (transfer.request->on_connection_attempt) {
    // An address that can't be read is reported as an empty SocketAddress.
    transfer.request->on_connection_attempt(attempted.value_or(SocketAddress{}), allowed);
  }
  if (!allowed) return CURL_SOCKET_BAD;
  // Close-on-exec keeps the connection from being inherited by programs this process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.callbacks->keep_going && !transfer.callbacks->keep_going()) {
    // A nonzero return ends the transfer; the flag lets hop_outcome report a stop by the caller
    // instead of libcurl's error.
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
      // A timeout counts as not sent only while neither the TCP nor the TLS connection was up. One
      // that strikes during the TLS handshake is reported as a transfer failure, since TCP was
      // already connected.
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
  // Host "h", port 443 and address ::1 give "h:443:[::1]"; the brackets keep the address's colons
  // apart from the separators.
  return pin.host + ":" + std::to_string(pin.address.port) + ":" + (v6 ? "[" + pin.address.ip + "]" : pin.address.ip);
}

using Clock = std::chrono::steady_clock;

// When `next` is set, `head` is only a placeholder and the redirect loop goes on; otherwise `head`
// is the final result.
struct HopResult {
  std::expected<HttpResponseHead, HttpStreamError> head;
  std::optional<NextHop> next;
};

// The first option libcurl refuses ends the set-up: a request sent without one of them (a disabled
// protocol, a build without a feature) would not be the request that was asked for.
class EasyOptions {
 public:
  explicit EasyOptions(CURL* curl) : curl_(curl) {}

  // The value travels as a variadic argument, so it must have exactly the type libcurl reads for
  // that option: 1L, for example, and not 1.
  template <typename Value>
  void set(CURLoption option, Value value) {
    // Once an option is refused, later ones are skipped, so refused() names the first refusal.
    if (refused_ == CURLE_OK) refused_ = curl_easy_setopt(curl_, option, value);
  }
  CURLcode refused() const { return refused_; }

 private:
  CURL* curl_;
  CURLcode refused_ = CURLE_OK;
};

// libcurl keeps pointers to these lists instead of copying them, so they have to outlive
// curl_easy_perform.
struct HopLists {
  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::unique_ptr<curl_slist, ListDeleter> resolve;
};

std::optional<HopLists> build_hop_lists(const HttpRequest& request, const std::optional<HttpPin>& pin) {
  HopLists lists;
  for (const auto& header : request.headers) {
    const std::string line = header.name + ": " + header.value;
    // On failure the result is null and the old list stays owned by `lists`. On success the result
    // takes in the old list, which must therefore be released, not freed, before the new head is
    // stored.
    curl_slist* extended = curl_slist_append(lists.headers.get(), line.c_str());
    if (extended == nullptr) return std::nullopt;
    (void)lists.headers.release();
    lists.headers.reset(extended);
  }
  if (const auto entry = pin ? resolve_entry(*pin) : std::nullopt) {
    // An IPv6 literal host yields no entry and so an empty list, which is no failure.
    lists.resolve.reset(curl_slist_append(nullptr, entry->c_str()));
    if (!lists.resolve) return std::nullopt;
  }
  return lists;
}

struct HopTimeouts {
  long connect_ms = 0;
  long total_ms = 0;
};

// A followed redirect spends what is left of the request's whole time, not a new allowance.
std::expected<HopTimeouts, HttpStreamError> hop_timeouts(const HttpRequest& request,
                                                         std::optional<Clock::time_point> deadline) {
  HopTimeouts timeouts{static_cast<long>(request.connect_timeout.count()),
                       static_cast<long>(request.total_timeout.count())};
  // Without a deadline, the request's own limits apply to the hop unchanged.
  if (!deadline) return timeouts;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  // Zero has to end here, because set_timing_options would read it as no limit. The cast drops
  // fractions, so less than a millisecond counts as nothing left.
  if (left <= 0) {
    return std::unexpected(
        HttpStreamError{HttpStreamError::Kind::not_sent,
                        "Operation timed out after " + std::to_string(timeouts.total_ms) + " milliseconds"});
  }
  timeouts.total_ms = static_cast<long>(left);
  // With 1000 ms left, a connect limit of 5000 shrinks to 1000. A limit of 0 stays 0.
  timeouts.connect_ms = std::min(timeouts.connect_ms, timeouts.total_ms);
  return timeouts;
}

void set_request_options(EasyOptions& options, const HttpRequest& request, const std::string& url,
                         const HopLists& lists) {
  options.set(CURLOPT_URL, url.c_str());
  options.set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would disturb the other threads of
  // the process.
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_HTTPHEADER, lists.headers.get());
  if (request.method == "HEAD") {
    // NOBODY also tells libcurl to expect no body; HEAD as a mere custom method would leave it
    // waiting for the announced length.
    options.set(CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    // POSTFIELDS alone would turn the request into a POST. CUSTOMREQUEST keeps the method asked
    // for, so a GET with a body is still sent as GET.
    options.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl does not copy the body, so `request` must stay unchanged until the transfer ends.
    // The explicit size below allows null bytes in it.
    options.set(CURLOPT_POSTFIELDS, request.body.data());
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  // In the other modes libcurl follows nothing, and a redirect response reaches headers_complete
  // like any other.
  if (request.redirects == Redirects::follow_https) {
    options.set(CURLOPT_FOLLOWLOCATION, 1L);
    options.set(CURLOPT_MAXREDIRS, request.max_redirects);
    // Even a request that began with http may only be redirected to https.
    options.set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
}

void set_connection_options(EasyOptions& options, const HttpRequest& request, const std::string& url,
                            const std::optional<HttpPin>& pin, const HopLists& lists, Transfer& transfer) {
  if (request.proxy == ProxyUse::none) {
    // An empty proxy, unlike an unset one, also overrides the proxy variables of the environment.
    options.set(CURLOPT_PROXY, "");
  } else if (const auto parts = parse_url(url); parts && is_loopback_literal(parts->host)) {
    // A proxy from the environment cannot reach this machine's own servers.
    options.set(CURLOPT_NOPROXY, "*");
  }
  if (lists.resolve) options.set(CURLOPT_RESOLVE, lists.resolve.get());
  // The hook is needed without a pin too, when the caller wants to hear of connection attempts.
  if (pin || request.on_connection_attempt) {
    options.set(CURLOPT_OPENSOCKETFUNCTION, open_socket);
    options.set(CURLOPT_OPENSOCKETDATA, &transfer);
  }
}

void set_timing_options(EasyOptions& options, const HttpRequest& request, const HopTimeouts& timeouts) {
  // A zero connect limit leaves libcurl's default in place; a zero total means no limit.
  if (timeouts.connect_ms > 0) options.set(CURLOPT_CONNECTTIMEOUT_MS, timeouts.connect_ms);
  if (timeouts.total_ms > 0) options.set(CURLOPT_TIMEOUT_MS, timeouts.total_ms);
  if (request.stall_timeout.count() > 0) {
    // libcurl counts this time in whole seconds, so it is rounded up: 1500 ms becomes (1500 + 999)
    // / 1000 = 2, and 200 ms becomes 1. The transfer fails when it stays below one byte a second
    // for that long.
    const auto seconds = std::max<long>(1, static_cast<long>((request.stall_timeout.count() + 999) / 1000));
    options.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    options.set(CURLOPT_LOW_SPEED_TIME, seconds);
  }
}

void set_callback_options(EasyOptions& options, const HttpStreamCallbacks& callbacks, Transfer& transfer,
                          char* error_text) {
  // libcurl writes into this buffer during the transfer, so it has to live as long as `transfer`
  // does.
  options.set(CURLOPT_ERRORBUFFER, error_text);
  options.set(CURLOPT_HEADERFUNCTION, on_header_line);
  options.set(CURLOPT_HEADERDATA, &transfer);
  options.set(CURLOPT_WRITEFUNCTION, on_body_bytes);
  options.set(CURLOPT_WRITEDATA, &transfer);
  if (callbacks.keep_going) {
    options.set(CURLOPT_XFERINFOFUNCTION, on_progress);
    options.set(CURLOPT_XFERINFODATA, &transfer);
    // libcurl calls the progress function only when NOPROGRESS is switched off.
    options.set(CURLOPT_NOPROGRESS, 0L);
  }
}

HopResult hop_failed(HttpStreamError::Kind kind, std::string text) {
  return HopResult{std::unexpected(HttpStreamError{kind, std::move(text)}), std::nullopt};
}

HopResult hop_outcome(CURLcode code, CURL* curl, Transfer& transfer, const char* error_text) {
  using Kind = HttpStreamError::Kind;
  // The order matters: a stop by a callback also reaches us as a libcurl error, so the reasons
  // noted in the Transfer are read before `code`.
  if (transfer.callback_error) return hop_failed(Kind::callback, std::move(*transfer.callback_error));
  if (transfer.aborted) return hop_failed(Kind::callback, "The request was stopped.");
  if (transfer.next) return HopResult{HttpResponseHead{}, std::move(transfer.next)};
  // A write error is forgiven only when the body was cut at its limit; the head then counts as a
  // complete answer.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.body_cut)) {
    // The error buffer says more than the general text for the code, but libcurl does not always
    // fill it.
    return hop_failed(is_not_sent(code, curl) ? Kind::not_sent : Kind::transfer,
                      std::string(error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
  }
  // libcurl also takes a head that the connection's end cut short as complete: the redirect policy
  // is asked about it here, as it would have been at the blank line.
  if (!transfer.headers_complete()) {
    if (transfer.next) return HopResult{HttpResponseHead{}, std::move(transfer.next)};
    // headers_complete returns false only after setting either `next` or callback_error, so the
    // error is present here.
    return hop_failed(Kind::callback, std::move(*transfer.callback_error));
  }
  // A response without a body that libcurl reached by following redirects itself gets its head
  // delivered here.
  if (!transfer.deliver_head()) return hop_failed(Kind::callback, std::move(*transfer.callback_error));
  return HopResult{std::move(transfer.head), std::nullopt};
}

// Carries out one request and leaves redirects under by_policy to the caller's loop. The locals
// hold everything libcurl points into, which is why set-up and transfer share this one scope.
HopResult perform_hop(const HttpRequest& request, const HttpStreamCallbacks& callbacks, const std::string& url,
                      const std::optional<HttpPin>& pin, const std::vector<std::string>& requested,
                      std::optional<Clock::time_point> deadline) {
  using Kind = HttpStreamError::Kind;
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return hop_failed(Kind::not_set_up, std::string(http_setup_failure));
  CURL* curl = handle.get();

  Transfer transfer;
  transfer.handle = curl;
  transfer.request = &request;
  transfer.callbacks = &callbacks;
  transfer.pin = &pin;
  transfer.requested = &requested;
  transfer.head_at_header_end = request.redirects != Redirects::follow_https;
  // Stands in until deliver_head learns the effective URL from libcurl.
  transfer.head.url = url;
  char error_text[CURL_ERROR_SIZE] = {};

  const auto lists = build_hop_lists(request, pin);
  if (!lists) return hop_failed(Kind::not_set_up, std::string(http_setup_failure));
  const auto timeouts = hop_timeouts(request, deadline);
  if (!timeouts) return HopResult{std::unexpected(timeouts.error()), std::nullopt};

  EasyOptions options(curl);
  set_request_options(options, request, url, *lists);
  set_connection_options(options, request, url, pin, *lists, transfer);
  set_timing_options(options, request, *timeouts);
  set_callback_options(options, callbacks, transfer, error_text);
  // Checked before anything is sent, so a refused option can't lead to a request without it.
  if (options.refused() != CURLE_OK) {
    return hop_failed(Kind::not_set_up,
                      fmt::format("{} ({})", http_setup_failure, curl_easy_strerror(options.refused())));
  }
  return hop_outcome(curl_easy_perform(curl), curl, transfer, error_text);
}

}  // namespace

// Names match in either case, and of several fields with one name the first is returned.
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
  // Only by_policy can take several hops, which must share one allowance. The other modes make a
  // single hop, whose own timeout is enough.
  if (request.redirects == Redirects::by_policy && request.total_timeout.count() > 0) {
    deadline = Clock::now() + request.total_timeout;
  }
  std::vector<std::string> requested = {request.url};
  std::optional<HttpPin> pin = request.pin;
  // The loop runs for as long as the policy says follow, so a limit on hops or a check for repeats
  // belongs in the policy, which is given the whole chain. An address is appended only after
  // perform_hop has returned, since the hop holds references into the vector.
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
    // The body never exceeds the maximum, so this subtraction can't wrap, while adding the sizes
    // could overflow. With a maximum of 10 and 8 bytes held, a piece of 2 fits and one of 3 fails
    // the whole fetch.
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

namespace {

struct ReasonPhrase {
  long status;
  std::string_view text;
};

// The registered phrases (RFC 9110 and the IANA status code registry), in status order.
constexpr ReasonPhrase reason_phrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string_view http_reason_phrase(long status) {
  // The binary search relies on the table's ascending order, so a new row must go in at its place.
  // A gap lands on the next row: 306 finds 307, differs from it and gives the empty text.
  const auto* found = std::lower_bound(std::begin(reason_phrases), std::end(reason_phrases), status,
                                       [](const ReasonPhrase& row, long wanted) { return row.status < wanted; });
  if (found == std::end(reason_phrases) || found->status != status) return {};
  return found->text;
}

// Uses the same parser as the requests themselves, so the host found here is the one libcurl would
// take from the URL. With no flags set, a URL without a scheme is an error and none is guessed.
std::expected<UrlParts, std::string> parse_url(const std::string& url) {
  initialise_curl_once();
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::unexpected(std::string("Couldn't parse the address."));
  if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); code != CURLUE_OK) {
    return std::unexpected("\"" + url + "\" is not a valid address: " + curl_url_strerror(code));
  }
  const auto part = [&](CURLUPart which) -> std::string {
    char* raw = nullptr;
    // A part the URL doesn't have comes back as an empty string.
    if (curl_url_get(handle.get(), which, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
    std::unique_ptr<char, CurlTextDeleter> owned(raw);
    return std::string(raw);
  };
  UrlParts parts{ascii_lowercase(part(CURLUPART_SCHEME)), part(CURLUPART_HOST)};
  // libcurl returns IPv6 hosts in brackets. "[::1]" has five characters, so substr(1, 3) leaves
  // "::1", the form is_loopback_literal compares with.
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  if (parts.host.empty()) return std::unexpected("\"" + url + "\" is not a valid address: it names no host");
  return parts;
}

// Only these two exact spellings count; "localhost" and other 127.x addresses do not, so
// set_connection_options leaves the environment's proxy settings in force for them.
bool is_loopback_literal(std::string_view host) { return host == "127.0.0.1" || host == "::1"; }

}  // namespace vlm::util
