#include "stand-ins/loopback_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>

#include "stand-ins/http_wire.hpp"

namespace vlm::testing {

StandInResponse StandInResponse::body(std::string text, int status, std::string reason) {
  StandInResponse response;
  response.status = status;
  response.reason = std::move(reason);
  response.pieces = {std::move(text)};
  return response;
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  return header_value(headers, name);
}

LoopbackServer::LoopbackServer() {
  // The port is known and listening before the thread starts, so url() works as soon as the
  // constructor returns and early connections wait in the backlog.
  listener_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  // The accept loop looks at this flag between connections and after each 50 ms poll timeout. The
  // join comes before the close so that the thread never polls a closed descriptor.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

std::string LoopbackServer::url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void LoopbackServer::serve(const std::string& path, StandInResponse response) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(response);
}

// A handler takes precedence over a response served at the same path.
void LoopbackServer::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackServer::accept_loop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    const int on = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    answer(connection);
    ::close(connection);
  }
}

void LoopbackServer::answer(int connection) {
  std::string received;
  char buffer[4096];
  while (received.find("\r\n\r\n") == std::string::npos) {
    // The 2 seconds are allowed for each read, not for the whole request. A client that stalls or
    // hangs up gets no reply and leaves no record.
    pollfd waiting{connection, POLLIN, 0};
    if (::poll(&waiting, 1, 2000) <= 0) return;
    const ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    received.append(buffer, static_cast<std::size_t>(n));
  }

  RecordedRequest request;
  std::string_view head(received.data(), received.find("\r\n\r\n"));
  auto parsed = parse_request_head(head);
  request.method = std::move(parsed.method);
  request.path = std::move(parsed.path);
  request.headers = std::move(parsed.headers);

  std::size_t body_length = 0;
  if (const auto length = request.header("Content-Length")) body_length = std::stoul(*length);
  // The reads above may already have brought in part of the body; the 4 skips the blank line's
  // "\r\n\r\n".
  request.body = received.substr(received.find("\r\n\r\n") + 4);
  while (request.body.size() < body_length) {
    pollfd waiting{connection, POLLIN, 0};
    if (::poll(&waiting, 1, 2000) <= 0) return;
    const ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }

  StandInResponse response = StandInResponse::body("not found", 404, "Not Found");
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Recorded before any of the reply is sent, so a test that has its reply finds the request in
    // requests(). Routes match the whole request target: "/a?x=1" does not find "/a".
    requests_.push_back(request);
    if (const auto found = routes_.find(request.path); found != routes_.end()) response = found->second;
    if (const auto found = handlers_.find(request.path); found != handlers_.end()) handler = found->second;
  }
  // Runs on a copy and outside the lock, so a handler may itself call serve() or requests()
  // without deadlock.
  if (handler) response = handler(request);

  if (response.head_delay.count() > 0) std::this_thread::sleep_for(response.head_delay);
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, response.reason);
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  std::size_t total = 0;
  for (const auto& piece : response.pieces) total += piece.size();
  switch (response.framing) {
    case StandInResponse::Framing::content_length:
      out += fmt::format("Content-Length: {}\r\n", total);
      break;
    case StandInResponse::Framing::chunked:
      out += "Transfer-Encoding: chunked\r\n";
      break;
    // Without a length or chunks, the end of the connection marks the end of the body.
    case StandInResponse::Framing::close:
      break;
  }
  out += "Connection: close\r\n\r\n";
  if (!send_all(connection, out)) return;

  for (std::size_t i = 0; i < response.pieces.size(); ++i) {
    // The gap lies between pieces, so three pieces wait twice.
    if (i > 0 && response.gap.count() > 0) std::this_thread::sleep_for(response.gap);
    const auto& piece = response.pieces[i];
    // A chunk is its size in hexadecimal, then the data: a piece of 26 bytes starts with "1a".
    // Size 0 ends the body, so chunked pieces must not be empty.
    const std::string framed = response.framing == StandInResponse::Framing::chunked
                                   ? fmt::format("{:x}\r\n{}\r\n", piece.size(), piece)
                                   : piece;
    if (!send_all(connection, framed)) return;
  }
  if (response.framing == StandInResponse::Framing::chunked) send_all(connection, "0\r\n\r\n");
  ::shutdown(connection, SHUT_WR);
}

}  // namespace vlm::testing
