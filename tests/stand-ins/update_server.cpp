#include "stand-ins/update_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/core.h>

namespace vlm::testing {

namespace {

// Changes ASCII letters alone, whatever the locale; the argument is a copy, so the caller's text
// stays as it was.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// True means that the system has taken all the bytes, not that the client has read them. An
// interrupted call is repeated; other errors end the sending.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// Makes the whole text one piece, so no gap delay applies to it.
StandInResponse StandInResponse::body(std::string text, int status, std::string reason) {
  StandInResponse response;
  response.status = status;
  response.reason = std::move(reason);
  response.pieces = {std::move(text)};
  return response;
}

// Returns the first match in arrival order; a header sent with an empty value gives an empty
// string, a missing one gives nullopt.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return std::nullopt;
}

UpdateServer::UpdateServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error(std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  // The steps depend on each other: bind picks the port because 0 was asked for, listen opens it
  // to clients, and getsockname reads back the number that url() needs.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The text is saved first because close can change errno. The destructor does not run when a
    // constructor throws, so the socket has to be closed here.
    const std::string error = std::strerror(errno);
    ::close(listener_);
    throw std::runtime_error(error);
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { accept_loop(); });
}

UpdateServer::~UpdateServer() {
  // The thread sees the flag at its next loop test, after at most a 50 ms poll or the answer in
  // progress, including that answer's delays.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

std::string UpdateServer::url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void UpdateServer::serve(const std::string& path, StandInResponse response) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier response at this path. A request already being answered keeps the copy it
  // took.
  routes_[path] = std::move(response);
}

std::vector<RecordedRequest> UpdateServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void UpdateServer::accept_loop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The timeout brings the loop back to the stop flag even when no client connects.
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // Turns off the batching of small writes, so pieces go out when they are written and a gap
    // between them reaches the client.
    const int on = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    answer(connection);
    ::close(connection);
  }
}

void UpdateServer::answer(int connection) {
  std::string received;
  char buffer[4096];
  // The blank line may be split across two reads, so the search covers all that has been received.
  // Reading stops once it is found.
  while (received.find("\r\n\r\n") == std::string::npos) {
    pollfd waiting{connection, POLLIN, 0};
    // A client silent for 2 seconds is dropped without a reply, so it cannot hold up the single
    // thread for good.
    if (::poll(&waiting, 1, 2000) <= 0) return;
    const ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    received.append(buffer, static_cast<std::size_t>(n));
  }

  RecordedRequest request;
  std::string_view head(received.data(), received.find("\r\n\r\n"));
  const auto first_end = head.find("\r\n");
  // When the head is a single line, first_end is npos and substr takes all of it; rest is then
  // empty and no headers are read.
  const std::string_view request_line = head.substr(0, first_end);
  const auto space = request_line.find(' ');
  const auto second_space = request_line.find(' ', space + 1);
  request.method = std::string(request_line.substr(0, space));
  // In "GET /feed HTTP/1.1" the spaces are at 3 and 9, which gives 5 characters from 4, "/feed".
  request.path = std::string(request_line.substr(space + 1, second_space - space - 1));
  std::string_view rest = first_end == std::string_view::npos ? std::string_view() : head.substr(first_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const auto line = rest.substr(0, end);
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    if (end == std::string_view::npos) break;
    // Steps over the line and its "\r\n"; the last line has none, because the head was cut before
    // the blank line, and leaves the loop above.
    rest.remove_prefix(end + 2);
  }

  // Stays in place when no route matches the path exactly, query string included.
  StandInResponse response = StandInResponse::body("not found", 404, "Not Found");
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (const auto found = routes_.find(request.path); found != routes_.end()) response = found->second;
  }

  // Sleeps after the lock is released, so the test can still call serve() and requests() during
  // the delay. Other clients wait in the backlog meanwhile.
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
    // Sends no length at all; the client takes the end of the connection as the end of the body.
    case StandInResponse::Framing::close:
      break;
  }
  out += "Connection: close\r\n\r\n";
  if (!send_all(connection, out)) return;

  for (std::size_t i = 0; i < response.pieces.size(); ++i) {
    if (i > 0 && response.gap.count() > 0) std::this_thread::sleep_for(response.gap);
    const auto& piece = response.pieces[i];
    // Chunk sizes are in hexadecimal: 5 bytes "hello" become "5\r\nhello\r\n". An empty piece
    // would read as the final chunk, so chunked responses need non-empty pieces.
    const std::string framed = response.framing == StandInResponse::Framing::chunked
                                   ? fmt::format("{:x}\r\n{}\r\n", piece.size(), piece)
                                   : piece;
    if (!send_all(connection, framed)) return;
  }
  // The zero-size chunk completes the body; without it the client would take the response as cut
  // short.
  if (response.framing == StandInResponse::Framing::chunked) send_all(connection, "0\r\n\r\n");
  ::shutdown(connection, SHUT_WR);
}

}  // namespace vlm::testing
