#pragma once
// What the loopback stand-ins share on the wire: a listening socket on 127.0.0.1 at a port the
// system picks, whole writes, and the head of an HTTP/1.1 request taken apart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlm::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequestHead {
  std::string method;
  std::string path;
  HttpHeaders headers;  // as sent, names and values trimmed
};

// A socket listening on 127.0.0.1 with a port of the system's choice (written to `port`); throws
// with the system's text when it cannot be had.
int listen_on_loopback(std::uint16_t& port, int backlog = 16);

// A port on 127.0.0.1 that nothing listens on (it was bound, then let go).
std::uint16_t unused_loopback_port();

// Every byte or false; never raises SIGPIPE.
bool send_all(int fd, std::string_view bytes);

// The request line and header lines before the blank line, without it.
HttpRequestHead parse_request_head(std::string_view head);

// A header's value by name, any case.
std::optional<std::string> header_value(const HttpHeaders& headers, const std::string& name);

}  // namespace vlm::testing
