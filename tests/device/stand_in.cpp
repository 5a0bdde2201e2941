#include "stand_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vlm::device::testing {

namespace fs = std::filesystem;

namespace {

// The zeroed address leaves the port at 0, so the system picks a free one, and getsockname reads
// back which. The caller owns the returned descriptor.
int bound_socket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no loopback socket");
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

Listener::Listener() {
  fd_ = bound_socket(port_);
  if (::listen(fd_, 64) != 0) throw std::runtime_error("listen failed");
}

Listener::~Listener() { ::close(fd_); }

std::string Listener::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string closed_address() {
  // Bound but never listening: connections are refused, and no other test takes the port meanwhile.
  static int port = 0;
  // Static, so the socket is bound once and held until the process exits; each call returns the
  // same port.
  static const int fd = bound_socket(port);
  (void)fd;
  return "127.0.0.1:" + std::to_string(port);
}

StandIn::StandIn()
    : tool_("VELMARINTH_PMD3", VLM_STAND_IN_TOOL),
      scenario_("PMD3_SCENARIO", (tree_.path() / "scenario.json").string()),
      mux_("USBMUXD_SOCKET_ADDRESS", listener_.address()) {
  set(Json::object());
}

void StandIn::close_service() { ::setenv("USBMUXD_SOCKET_ADDRESS", closed_address().c_str(), 1); }

// The call log is kept, so calls add up over several scenarios until a test removes it.
void StandIn::set(const Json& commands) {
  Json scenario = Json::object();
  scenario["log"] = (tree_.path() / "calls.jsonl").string();
  scenario["commands"] = commands;
  std::ofstream(tree_.path() / "scenario.json") << scenario.dump();
  std::error_code ignored;
  fs::remove(tree_.path() / "scenario.json.calls", ignored);
}

// Old state is removed before the new scenario is written, and unlike set this clears the call log
// too.
void StandIn::set_device(const Json& device) {
  Json scenario = Json::object();
  scenario["log"] = (tree_.path() / "calls.jsonl").string();
  scenario["commands"] = Json::object();
  scenario["device"] = device;
  std::error_code ignored;
  fs::remove_all(device_folder(), ignored);
  fs::remove(tree_.path() / "calls.jsonl", ignored);
  fs::remove(tree_.path() / "scenario.json.calls", ignored);
  std::ofstream(tree_.path() / "scenario.json") << scenario.dump();
}

// A log that doesn't exist yet gives an empty list.
std::vector<int> StandIn::waiting_pids() const {
  std::vector<int> pids;
  std::ifstream log(tree_.path() / "calls.jsonl");
  for (std::string line; std::getline(log, line);) {
    const Json record = Json::parse(line);
    if (record["phase"] == "waiting") pids.push_back(record["pid"].get<int>());
  }
  return pids;
}

// A start record opens an entry and a later end record is matched to it by pid; a call without one
// keeps end empty.
std::vector<ToolCall> StandIn::calls() const {
  std::vector<ToolCall> calls;
  std::ifstream log(tree_.path() / "calls.jsonl");
  for (std::string line; std::getline(log, line);) {
    const Json record = Json::parse(line);
    if (record["phase"] == "waiting") continue;
    if (record["phase"] == "start") {
      ToolCall call;
      call.argv = record["argv"].get<std::vector<std::string>>();
      if (record["positionals"].is_array()) call.positionals = record["positionals"].get<std::vector<std::string>>();
      if (record["udid"].is_string()) call.udid = record["udid"].get<std::string>();
      call.pid = record["pid"].get<int>();
      call.start = record["start"].get<double>();
      calls.push_back(std::move(call));
    } else {
      const int pid = record["pid"].get<int>();
      for (auto& call : calls) {
        if (call.pid == pid) call.end = record["end"].get<double>();
      }
    }
  }
  // Calls running side by side may log out of order, so they are sorted by start time.
  std::sort(calls.begin(), calls.end(), [](const ToolCall& a, const ToolCall& b) { return a.start < b.start; });
  return calls;
}

// The state letter follows the name in brackets, which may itself hold a bracket, hence the search
// from the end: in "12 (a) b) Z" the last one leads to Z. A process that is gone leaves the text
// empty.
bool process_alive(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(status)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (text.empty() || close == std::string::npos || close + 2 >= text.size()) return false;
  return text[close + 2] != 'Z';
}

}  // namespace vlm::device::testing
