#include "util/http.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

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

// What the libcurl callbacks share during one transfer.
struct Transfer {
  CURL* handle = nullptr;
  const HttpStreamCallbacks* callbacks = nullptr;
  HttpResponseHead head;
  bool head_delivered = false;
  bool aborted = false;
  std::optional<std::string> callback_error;

  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
    if (!callbacks->on_head) return true;
    auto accepted = callbacks->on_head(head);
    if (!accepted) {
      callback_error = std::move(accepted.error());
      return false;
    }
    return true;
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
  if (transfer.callbacks->on_chunk) {
    auto accepted = transfer.callbacks->on_chunk(std::string_view(data, length));
    if (!accepted) {
      transfer.callback_error = std::move(accepted.error());
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return length;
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
  using Kind = HttpStreamError::Kind;
  const auto failure = [](Kind kind, std::string text) {
    return std::unexpected(HttpStreamError{kind, std::move(text)});
  };
  initialise_curl_once();
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return failure(Kind::not_sent, "Couldn't start an HTTP request.");
  CURL* curl = handle.get();

  Transfer transfer;
  transfer.handle = curl;
  transfer.callbacks = &callbacks;
  char error_text[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, ListDeleter> header_list;
  for (const auto& header : request.headers) {
    const std::string line = header.name + ": " + header.value;
    curl_slist* extended = curl_slist_append(header_list.get(), line.c_str());
    if (extended == nullptr) return failure(Kind::not_sent, "Couldn't prepare the HTTP request headers.");
    (void)header_list.release();
    header_list.reset(extended);
  }

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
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
  // A proxy from the environment cannot reach this machine's own servers.
  if (const auto parts = parse_url(request.url); parts && is_loopback_literal(parts->host)) {
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }
  if (request.connect_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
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
  if (transfer.callback_error) return failure(Kind::callback, std::move(*transfer.callback_error));
  if (transfer.aborted) return failure(Kind::callback, "The request was stopped.");
  if (code != CURLE_OK) {
    return failure(is_not_sent(code, curl) ? Kind::not_sent : Kind::transfer,
                   std::string(error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
  }
  if (!transfer.deliver_head()) return failure(Kind::callback, std::move(*transfer.callback_error));
  return std::move(transfer.head);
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
