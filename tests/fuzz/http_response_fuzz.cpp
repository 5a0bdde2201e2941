// The HTTP client's reading of a response. The status line, the framing (Content-Length, chunked
// bodies) and the 1xx interim answers are libcurl's; what is ours is the header lines taken apart,
// the head handed on at the blank line, the redirect decision there, and the body limits. So the
// crafted bytes are a whole response, sent by a server on 127.0.0.1 to a real request of ours.
// Input: [flags][response bytes]. Properties: the limits hold, the headers are the final header
// block's lines as a plain reading splits them (a chunked body's trailer fields not among them), a
// Content-Length that libcurl accepted is the body's size, the streamed body is the fetched one cut at its limit, and
// the redirect policy is asked only about a redirect with a Location, its refusal the result.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "stand-ins/raw_response_server.hpp"
#include "util/http.hpp"

namespace {

using namespace std::chrono_literals;
using vlm::util::HttpHeader;

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && (is_space(text.back()) || text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

// The header block of a response that has exactly one, headed by a final status line and ended by
// a blank line, as header fields: a line without a colon is none, a line that begins with a space
// or a tab continues the field before it (obs-fold, read as one space). None for any other shape.
std::optional<std::vector<HttpHeader>> single_header_block(std::string_view response) {
  if (!response.starts_with("HTTP/1.")) return std::nullopt;
  const auto status_end = response.find('\n');
  if (status_end == std::string_view::npos) return std::nullopt;
  std::vector<HttpHeader> headers;
  std::size_t at = status_end + 1;
  for (;;) {
    const auto end = response.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = response.substr(at, end + 1 - at);
    at = end + 1;
    if (line == "\r\n" || line == "\n") break;
    if (line.find('\r') < line.size() - 2 || line.find('\0') != std::string_view::npos) return std::nullopt;
    if (is_space(line.front())) {
      if (headers.empty()) return std::nullopt;
      auto& value = headers.back().value;
      const auto more = trimmed(line);
      if (!more.empty() && !value.empty()) value.push_back(' ');
      value.append(more);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.push_back({std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1)))});
  }
  return headers;
}

bool headers_equal(const std::vector<HttpHeader>& a, const std::vector<HttpHeader>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const HttpHeader& x, const HttpHeader& y) { return x.name == y.name && x.value == y.value; });
}

int status_of(std::string_view response) {
  if (response.size() < 12 || response[8] != ' ') return 0;
  int status = 0;
  for (const char c : response.substr(9, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

std::optional<std::uint64_t> plain_number(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

vlm::util::HttpRequest request_to(const std::string& url) {
  vlm::util::HttpRequest request;
  request.url = url;
  request.total_timeout = 5s;
  request.proxy = vlm::util::ProxyUse::none;
  return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm::util;
  // Never destroyed: its thread serves every run of the process.
  static auto& server = *new vlm::testing::RawResponseServer();
  if (size < 1) return 0;
  const int flags = data[0];
  const std::string_view response = vlm::fuzz::text_of(data + 1, size - 1);
  server.answer_with({std::string(response)});

  // Buffered, under a limit.
  const std::size_t max_body = static_cast<std::size_t>(flags & 0x0f) * 16;
  const auto fetched = http_fetch(request_to(server.url("/reply")), max_body);
  if (fetched) {
    VLM_FUZZ_CHECK(fetched->body.size() <= max_body);
    // The status is libcurl's reading (an interim 100 whose answer it could not read, 0 for a
    // status line it half read): not checked.
    for (const auto& header : fetched->head.headers) {
      VLM_FUZZ_CHECK(header.name.find(':') == std::string::npos && header.name == trimmed(header.name) &&
                     header.value == trimmed(header.value));
    }
    const auto plain = single_header_block(response);
    // A chunked body's trailer fields are never the head's.
    const bool chunked = fetched->head.header("Transfer-Encoding").has_value();
    if (plain && status_of(response) >= 200) VLM_FUZZ_CHECK(headers_equal(fetched->head.headers, *plain));
    if (plain && !chunked && status_of(response) >= 200) {
      std::vector<std::string> lengths;
      for (const auto& header : *plain) {
        std::string name = header.name;
        std::ranges::transform(name, name.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
        if (name == "content-length") lengths.push_back(header.value);
      }
      const int status = fetched->head.status;
      if (lengths.size() == 1 && status != 204 && status != 304) {
        if (const auto length = plain_number(lengths[0])) VLM_FUZZ_CHECK(fetched->body.size() == *length);
      }
    }
  }

  // Streamed, with the body cut at a limit of its own: the same head, the same bytes.
  HttpRequest cut = request_to(server.url("/reply"));
  cut.body_limit = static_cast<std::size_t>((flags >> 4) & 7) * 8;
  std::string streamed;
  HttpStreamCallbacks callbacks;
  int heads = 0;
  callbacks.on_head = [&](const HttpResponseHead&) -> std::expected<void, std::string> {
    ++heads;
    return {};
  };
  callbacks.on_chunk = [&](std::string_view chunk) -> std::expected<void, std::string> {
    VLM_FUZZ_CHECK(heads == 1);
    streamed.append(chunk);
    return {};
  };
  const auto head = http_stream(cut, callbacks);
  VLM_FUZZ_CHECK(heads <= 1);
  if (head) {
    VLM_FUZZ_CHECK(heads == 1);
    if (cut.body_limit > 0) VLM_FUZZ_CHECK(streamed.size() <= cut.body_limit);
    if (fetched) {
      VLM_FUZZ_CHECK(head->status == fetched->head.status && headers_equal(head->headers, fetched->head.headers));
      const std::size_t kept = cut.body_limit > 0 ? std::min(cut.body_limit, fetched->body.size()) : streamed.size();
      VLM_FUZZ_CHECK(streamed == fetched->body.substr(0, kept));
    }
  }

  // By policy: asked about a redirect with a Location only, and its refusal ends the request.
  HttpRequest asked = request_to(server.url("/reply"));
  asked.redirects = Redirects::by_policy;
  const bool refuse = (flags & 0x80) != 0;
  std::optional<std::string> target;
  asked.redirect_policy = [&](const std::string& to, const std::vector<std::string>& requested) {
    VLM_FUZZ_CHECK(!target.has_value() && requested.size() == 1 && requested[0] == asked.url);
    target = to;
    return refuse ? RedirectDecision{RedirectDecision::Action::fail, std::nullopt, "not followed"}
                  : RedirectDecision{RedirectDecision::Action::stop};
  };
  const auto answered = http_fetch(asked, 1 << 16);
  if (target && refuse) VLM_FUZZ_CHECK(!answered && answered.error() == "not followed");
  if (answered) {
    const long status = answered->head.status;
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    VLM_FUZZ_CHECK(target.has_value() == (redirect && answered->head.header("Location").has_value()));
  }
  return 0;
}
