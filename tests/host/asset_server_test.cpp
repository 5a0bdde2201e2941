// The loopback asset server: Range answers, and its bounds on connections from other local users
// (idle and half-sent requests), through real sockets.

#include "gtk_host/asset_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_tree.hpp"

namespace vlm::gtk_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// The Range header, as a table.

TEST(RangeHeader, ClampsSuffixesAndRefusesOnlyStartsPastTheEnd) {
  using Kind = host::RangeRequest::Kind;
  struct Case {
    const char* header;
    std::uint64_t total;
    Kind kind;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
  };
  const Case cases[] = {
      // plain and open-ended
      {"bytes=0-499", 1000, Kind::part, 0, 499},
      {"bytes=500-", 1000, Kind::part, 500, 999},
      {"bytes=999-999", 1000, Kind::part, 999, 999},
      // ends past the file are clamped
      {"bytes=0-1000", 1000, Kind::part, 0, 999},
      {"bytes=900-5000", 1000, Kind::part, 900, 999},
      {"bytes=0-18446744073709551615", 1000, Kind::part, 0, 999},
      {"bytes=0-99999999999999999999999999", 1000, Kind::part, 0, 999},
      // suffixes
      {"bytes=-200", 1000, Kind::part, 800, 999},
      {"bytes=-2000", 1000, Kind::part, 0, 999},
      {"bytes=-99999999999999999999999999", 1000, Kind::part, 0, 999},
      {"bytes=-1", 1, Kind::part, 0, 0},
      // unsatisfiable: the start at or past the end, an empty suffix, any range of an empty file
      {"bytes=1000-", 1000, Kind::unsatisfiable},
      {"bytes=1000-2000", 1000, Kind::unsatisfiable},
      {"bytes=18446744073709551615-", 1000, Kind::unsatisfiable},
      {"bytes=99999999999999999999999999-", 1000, Kind::unsatisfiable},
      {"bytes=-0", 1000, Kind::unsatisfiable},
      {"bytes=0-", 0, Kind::unsatisfiable},
      {"bytes=-5", 0, Kind::unsatisfiable},
      // several ranges: the first is answered
      {"bytes=0-9, 20-29", 1000, Kind::part, 0, 9},
      {" Bytes = 10-19 ", 1000, Kind::part, 10, 19},
      // unreadable headers are ignored: the whole file
      {"bytes=500-100", 1000, Kind::whole},
      {"bytes=abc", 1000, Kind::whole},
      {"bytes=1-2-3", 1000, Kind::whole},
      {"bytes=-", 1000, Kind::whole},
      {"bytes=+1-2", 1000, Kind::whole},
      {"items=0-1", 1000, Kind::whole},
      {"", 1000, Kind::whole},
  };
  for (const auto& c : cases) {
    const auto range = host::parse_range_header(c.header, c.total);
    EXPECT_EQ(range.kind, c.kind) << c.header;
    if (c.kind == Kind::part) {
      EXPECT_EQ(range.first, c.first) << c.header;
      EXPECT_EQ(range.last, c.last) << c.header;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A live server.

class Socket {
 public:
  explicit Socket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect");
    }
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { ::close(fd_); }

  void send(std::string_view text) const { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }

  // Everything until the peer closes, or what came before `limit`.
  std::string receive_all(std::chrono::milliseconds limit = 5s) const {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd wanted{fd_, POLLIN, 0};
      if (::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool closed_by_peer() const { return closed_; }

 private:
  int fd_;
  mutable bool closed_ = false;
};

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

Response parse_response(const std::string& raw) {
  Response response;
  const auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return response;
  response.status = std::stoi(raw.substr(9, 3));
  std::size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    const auto line_end = raw.find("\r\n", at);
    const std::string line = raw.substr(at, line_end - at);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    response.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    at = line_end + 2;
  }
  response.body = raw.substr(end + 4);
  return response;
}

std::string encode(const std::string& path) {
  std::string out;
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

class AssetServerTest : public ::testing::Test {
 protected:
  void start(AssetServerLimits limits = {}) {
    file_ = tree_.path() / "clip.bin";
    std::string contents;
    for (int i = 0; i < 1000; ++i) contents += static_cast<char>('a' + i % 26);
    std::ofstream(file_, std::ios::binary) << contents;
    contents_ = contents;
    auto scope = std::make_shared<AssetScope>();
    scope->allow_folder(tree_.path());
    auto server = AssetServer::start(scope, "", limits);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    const std::string& base = server_->base_url();  // http://127.0.0.1:<port>/<prefix>/
    const auto colon = base.find(':', 7);
    const auto slash = base.find('/', colon);
    port_ = static_cast<std::uint16_t>(std::stoi(base.substr(colon + 1, slash - colon - 1)));
    path_ = base.substr(slash) + encode(file_.string());
    host_ = base.substr(7, slash - 7);
  }

  Response get(const std::string& extra_headers = "", std::chrono::milliseconds limit = 5s) const {
    Socket socket(port_);
    socket.send("GET " + path_ + " HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n" + extra_headers + "\r\n");
    return parse_response(socket.receive_all(limit));
  }

  static std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
  }

  // The server's end of each accepted connection: a connected socket whose own port is the
  // server's. Counting these, not all descriptors, keeps whatever GLib or its modules open
  // lazily in this process out of the figure.
  std::size_t server_connections() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      const int descriptor = std::stoi(entry.path().filename().string());
      sockaddr_storage local{};
      sockaddr_storage peer{};
      socklen_t local_size = sizeof local;
      socklen_t peer_size = sizeof peer;
      if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
      if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
      if (local.ss_family == AF_INET && ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port) == port_) {
        ++count;
      } else if (local.ss_family == AF_INET6 &&
                 ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port) == port_) {
        ++count;
      }
    }
    return count;
  }

  testing::TempTree tree_{"vlm-asset-server"};
  fs::path file_;
  std::string contents_;
  std::unique_ptr<AssetServer> server_;
  std::uint16_t port_ = 0;
  std::string path_;
  std::string host_;
};

TEST_F(AssetServerTest, AnswersRangesWithClampedEnds) {
  start();
  struct Case {
    const char* range;
    int status;
    const char* content_range;
    std::size_t first;
    std::size_t length;
  };
  const Case cases[] = {
      {nullptr, 200, nullptr, 0, 1000},
      {"bytes=0-1000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=-2000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=-10", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
  };
  for (const auto& c : cases) {
    const auto response = get(c.range != nullptr ? std::string("Range: ") + c.range + "\r\n" : "");
    EXPECT_EQ(response.status, c.status) << (c.range ? c.range : "no range");
    if (c.content_range != nullptr) {
      EXPECT_EQ(response.headers.at("content-range"), c.content_range);
    }
    if (c.status != 416) {
      EXPECT_EQ(response.body, contents_.substr(c.first, c.length));
    }
  }
}

TEST_F(AssetServerTest, IdleConnectionsBeyondTheCapLeaveRoomForRequests) {
  // The time limit leaves a loaded machine room to answer the request below before it passes.
  start({.max_connections = 8, .request_timeout = 4s});
  std::vector<std::unique_ptr<Socket>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<Socket>(port_));
    // Half a request: the headers never end.
    idle.back()->send("GET " + path_ + " HTTP/1.1\r\nHost: " + host_ + "\r\n");
  }
  // The server holds no more than its cap, whatever the number of clients.
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (server_connections() > 8 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(server_connections(), 8u);

  // A request arriving now is answered, well before the idle ones would time out.
  const auto started = std::chrono::steady_clock::now();
  const auto answered = get("", 3s);
  EXPECT_EQ(answered.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // Those that never finish their request are dropped after the time limit.
  const auto& last = *idle.back();
  last.receive_all(10s);
  EXPECT_TRUE(last.closed_by_peer());

  idle.clear();
  EXPECT_EQ(get().status, 200);
}

// Standard error through a pipe for as long as it lives, so a test can wait for a line the server
// writes there; made before descriptors run short, it needs none of its own afterwards.
class StandardErrorPipe {
 public:
  StandardErrorPipe() {
    if (::pipe2(ends_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(ends_[1], STDERR_FILENO);
  }
  StandardErrorPipe(const StandardErrorPipe&) = delete;
  StandardErrorPipe& operator=(const StandardErrorPipe&) = delete;
  ~StandardErrorPipe() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
    for (const int end : ends_) {
      if (end >= 0) ::close(end);
    }
  }

  // True once `text` has been written, or false at the limit.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (seen_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd readable{.fd = ends_[0], .events = POLLIN, .revents = 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t got = ::read(ends_[0], chunk, sizeof chunk);
      if (got > 0) seen_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
  }

  const std::string& seen() const { return seen_; }

 private:
  int ends_[2] = {-1, -1};
  int saved_ = -1;
  std::string seen_;
};

// The whole process out of descriptors (here by this test's own sockets): the server cannot accept
// for a while, and listens again once descriptors are free.
TEST_F(AssetServerTest, ListensAgainAfterRunningOutOfDescriptors) {
  start({.max_connections = 1000, .request_timeout = 5s});
  StandardErrorPipe standard_error;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Made while descriptors are plenty; it connects once there are none left.
  const int late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(late, 0);
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  rlimit tight = original;
  tight.rlim_cur = open_descriptors() + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> held;
  int socket_error = 0;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      socket_error = errno;
      break;
    }
    held.push_back(fd);
  }
  const int connected = ::connect(late, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // The server meets the limit on the connection it cannot take, and says so once.
  const bool refused = standard_error.wait_for("[asset] cannot accept a connection: ", 10s);
  for (const int fd : held) ::close(fd);
  ::close(late);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  EXPECT_EQ(socket_error, EMFILE) << "the test's own sockets used up every descriptor";
  EXPECT_EQ(connected, 0) << std::strerror(errno);
  EXPECT_TRUE(refused) << standard_error.seen();
  const auto answered = get("", 3s);
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, contents_);
}

}  // namespace
}  // namespace vlm::gtk_host
