#pragma once
// The stand-in device tool for the device suites: a scenario written per test, the tool and the
// multiplexing service's address in the environment, and the calls read back from its log.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_tree.hpp"
#include "util/json.hpp"

namespace vlm::device::testing {

struct ToolCall {
  std::vector<std::string> argv;
  // As the tool's parser reads argv; none when it printed its help or refused the command line.
  std::optional<std::vector<std::string>> positionals;
  std::optional<std::string> udid;  // PYMOBILEDEVICE3_UDID
  int pid = 0;
  double start = 0;           // monotonic seconds
  std::optional<double> end;  // none while it runs, or when it was killed
};

// A listening TCP socket on 127.0.0.1 that never accepts: a connection attempt succeeds.
class Listener {
 public:
  Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();
  std::string address() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port nobody listens on.
std::string closed_address();

class StandIn {
 public:
  StandIn();

  // Replaces the scenario: {"<command key>": [step, …], …} (tests/stand-ins/pmd3/README.md).
  void set(const Json& commands);
  // Replaces the scenario by one phone the tool's commands act on (device mode of the README), its
  // state and the call log started afresh.
  void set_device(const Json& device);
  // The pids of the calls that logged the pairing wait.
  std::vector<int> waiting_pids() const;
  // The phone's state folder (pair records, tap-trust and tap-deny files).
  std::filesystem::path device_folder() const { return tree_.path() / "scenario.json.device"; }
  std::vector<ToolCall> calls() const;  // in order of start
  const std::filesystem::path& folder() const { return tree_.path(); }
  // Points the service address at a port nobody listens on.
  void close_service();

 private:
  ::vlm::testing::TempTree tree_{"vlm-device"};
  ::vlm::testing::ScopedEnv tool_;
  ::vlm::testing::ScopedEnv scenario_;
  Listener listener_;  // before mux_, which names its address
  ::vlm::testing::ScopedEnv mux_;
};

// True while a process of that id exists (and is not a zombie of ours).
bool process_alive(int pid);

}  // namespace vlm::device::testing
