#pragma once
// A stand-in for the model service: an HTTP/1.1 server on 127.0.0.1 (random port) in the test's
// own process, one thread per connection. Each request is recorded with its body and answered by
// the test's script: a status and body pieces sent as separate chunks, optionally broken off
// before the body is complete, or held open at a chosen piece until the test releases it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vlm::testing {

struct ModelRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

struct ModelReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "text/event-stream"}};
  std::vector<std::string> pieces;
  // Chunked framing; otherwise Content-Length of the whole body.
  bool chunked = true;
  // Closes the connection after the pieces without ending the body.
  bool break_off = false;
  // Waits before sending this piece (pieces.size(): before ending the body) until release().
  std::optional<std::size_t> hold_at;
  // After the pieces, sent again and again, as fast as the client reads, until it stops reading
  // or `endless_limit` bytes have gone; the body is then left unfinished.
  std::string endless;
  std::size_t endless_limit = std::size_t{1} << 30;
};

// Server-sent event lines of one text piece in either protocol, and the end marker.
std::string anthropic_delta(const std::string& text);
std::string chat_delta(const std::string& text);
inline const std::string done_line = "data: [DONE]\n\n";

class ModelServer {
 public:
  using Script = std::function<ModelReply(const ModelRequest&)>;

  // Until a script is set, every request gets 404.
  ModelServer();
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string origin() const;

  void script(Script script);
  std::vector<ModelRequest> requests() const;
  // Waits until at least `count` requests have arrived (false after `seconds`).
  bool wait_for_requests(std::size_t count, int seconds = 20) const;
  // Lets every held reply go on.
  void release();
  // Bytes of `endless` the last such reply got out before the client stopped reading; waits until
  // the server has seen it stop.
  std::size_t endless_bytes_sent() const;

 private:
  void accept_loop();
  void answer(int connection);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  bool stopping_ = false;
  bool released_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Script script_;
  std::vector<ModelRequest> requests_;
  std::size_t endless_sent_ = 0;
  bool endless_done_ = true;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace vlm::testing
