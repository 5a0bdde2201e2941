/*
 * Plays the model service for tests: the accept thread gives each connection a thread of its own,
 * which reads one request, asks the test's script for a reply, records the request and sends the
 * reply piece by piece. One mutex guards the script, the record and the progress flags; one
 * condition variable wakes those who wait for a request, a release or the end of an endless body.
 * Replies can stall, break off or run on until the client leaves. The destructor releases held
 * replies before it joins their threads.
 */
#include "stand-ins/model_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "stand-ins/http_wire.hpp"

namespace vlm::testing {

std::string anthropic_delta(const std::string& text) {
  const nlohmann::json event = {
      {"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}};
  // dump() escapes line breaks inside the text, so the event stays on one data line and the blank
  // line ends it.
  return "event: content_block_delta\ndata: " + event.dump() + "\n\n";
}

std::string chat_delta(const std::string& text) {
  const nlohmann::json event = {{"choices", nlohmann::json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}};
  return "data: " + event.dump() + "\n\n";
}

std::optional<std::string> ModelRequest::header(const std::string& name) const { return header_value(headers, name); }

ModelServer::ModelServer() {
  listener_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { accept_loop(); });
}

ModelServer::~ModelServer() {
  {
    // Both flags change under the lock, so a reply about to wait in hold() cannot miss the wakeup.
    // Without released_, joining a held connection would block for good.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    released_ = true;
  }
  changed_.notify_all();
  // The accept thread is the one that adds to connections_, so it must have ended before the
  // vector is walked.
  if (thread_.joinable()) thread_.join();
  for (auto& connection : connections_) connection.join();
  ::close(listener_);
}

std::string ModelServer::origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

void ModelServer::script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<ModelRequest> ModelServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ModelServer::wait_for_requests(std::size_t count, int seconds) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return requests_.size() >= count; });
}

void ModelServer::release() {
  {
    std::lock_guard lock(mutex_);
    // Stays set from here on: replies that reach their hold point later go straight through.
    released_ = true;
  }
  changed_.notify_all();
}

std::size_t ModelServer::endless_bytes_sent() const {
  std::unique_lock lock(mutex_);
  // The flag starts out true, so this returns 0 at once if no endless reply has begun. Otherwise
  // it waits at most 20 seconds and then returns the last stored count.
  changed_.wait_for(lock, std::chrono::seconds(20), [&] { return endless_done_; });
  return endless_sent_;
}

void ModelServer::accept_loop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    const int on = 1;
    ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // A thread per connection keeps a held reply from blocking other requests. The descriptor is
    // captured by value because the loop variable is gone by the time the thread uses it.
    connections_.emplace_back([this, connection] {
      answer(connection);
      ::close(connection);
    });
  }
}

void ModelServer::answer(int connection) {
  std::string received;
  char buffer[65536];
  // Appends whatever arrives within 5 seconds; false means a timeout, an error or the client's
  // end, and the request is then dropped unrecorded.
  const auto receive = [&] {
    pollfd waiting{connection, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) <= 0) return false;
    const ssize_t n = ::recv(connection, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    received.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  while (received.find("\r\n\r\n") == std::string::npos) {
    if (!receive()) return;
  }

  ModelRequest request;
  const std::size_t head_end = received.find("\r\n\r\n");
  std::string_view head(received.data(), head_end);
  auto parsed = parse_request_head(head);
  request.method = std::move(parsed.method);
  request.path = std::move(parsed.path);
  request.headers = std::move(parsed.headers);
  const std::size_t body_length = std::stoul(request.header("Content-Length").value_or("0"));
  // With the head ending at 100 and 150 bytes received, 46 bytes of body are there.
  while (received.size() - head_end - 4 < body_length) {
    if (!receive()) return;
  }
  request.body = received.substr(head_end + 4, body_length);

  ModelReply reply;
  reply.status = 404;
  reply.reason = "Not Found";
  reply.pieces = {"not found"};
  reply.chunked = false;
  Script script;
  {
    std::lock_guard lock(mutex_);
    script = script_;
  }
  // Called without the lock, so a script may use the server's own methods. The request is recorded
  // afterwards, so wait_for_requests() counts it just after its script has returned.
  if (script) reply = script(request);
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  changed_.notify_all();

  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reply.reason);
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  std::size_t total = 0;
  for (const auto& piece : reply.pieces) total += piece.size();
  // A broken-off body of 5 bytes announces 105, so the client can tell that it is incomplete.
  // Chunked bodies need no such surplus, as the missing final chunk shows it.
  out += reply.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                       : fmt::format("Content-Length: {}\r\n", total + (reply.break_off ? 100 : 0));
  out += "Connection: close\r\n\r\n";
  if (!send_all(connection, out)) return;

  const auto hold = [&](std::size_t index) {
    // An empty hold_at equals no index, so such a reply is never held.
    if (reply.hold_at != index) return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return released_; });
  };
  for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
    hold(i);
    const auto& piece = reply.pieces[i];
    const std::string framed = reply.chunked ? fmt::format("{:x}\r\n{}\r\n", piece.size(), piece) : piece;
    if (!send_all(connection, framed)) return;
    // Separate writes, so the client sees separate chunks.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!reply.endless.empty()) {
    const std::string framed =
        reply.chunked ? fmt::format("{:x}\r\n{}\r\n", reply.endless.size(), reply.endless) : reply.endless;
    {
      // Makes endless_bytes_sent() wait for this reply's count instead of returning an earlier
      // one.
      std::lock_guard lock(mutex_);
      endless_done_ = false;
    }
    // Counts payload without chunk framing, and adds a round once it is fully sent. The limit is
    // checked before each round: with 4 bytes and a limit of 10, 12 go out.
    std::size_t sent = 0;
    while (sent < reply.endless_limit && send_all(connection, framed)) sent += reply.endless.size();
    {
      std::lock_guard lock(mutex_);
      endless_sent_ = sent;
      endless_done_ = true;
    }
    changed_.notify_all();
    return;
  }
  // One index past the last piece holds the reply with its content sent but its body not yet
  // ended.
  hold(reply.pieces.size());
  if (reply.break_off) {
    // A reset, not an orderly end: the client must see the body break off.
    linger off{1, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
    return;
  }
  if (reply.chunked) send_all(connection, "0\r\n\r\n");
  ::shutdown(connection, SHUT_WR);
}

}  // namespace vlm::testing
