#pragma once
// A stand-in for the download service and for web pages: an HTTP/1.1 server on 127.0.0.1 (random port) in the test's
// own process, answering each path with a scripted response. Bodies go out piece by piece, with a
// pause between pieces, framed by Content-Length, by chunked encoding or by closing the connection,
// so a client sees the pieces as separate chunks. Every request is recorded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vlm::testing {

struct StandInResponse {
  enum class Framing { content_length, chunked, close };

  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> pieces;
  Framing framing = Framing::content_length;
  std::chrono::milliseconds gap{0};         // between pieces
  std::chrono::milliseconds head_delay{0};  // before the status line

  static StandInResponse body(std::string text, int status = 200, std::string reason = "OK");
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

class UpdateServer {
 public:
  // Listens on 127.0.0.1 and serves until destroyed. Unknown paths get 404 Not Found.
  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;

  void serve(const std::string& path, StandInResponse response);
  std::vector<RecordedRequest> requests() const;

 private:
  void accept_loop();
  void answer(int connection);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, StandInResponse> routes_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace vlm::testing
