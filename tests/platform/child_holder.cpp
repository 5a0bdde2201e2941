// A process that starts children through platform/process and then waits to be killed: the tests
// kill it with SIGKILL and look for its children. Usage: vlm_child_holder PID_FILE
// The children are started from threads that have ended by the time the holder is killed, as pool
// threads that retire would have.

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.hpp"

int main(int argc, char** argv) {
  using vlm::platform::ChildProcess;
  if (argc != 2) return 2;
  std::optional<ChildProcess> held;
  int run_pid = 0;
  std::thread([&] { held.emplace(*ChildProcess::spawn({"/bin/sleep", "60"})); }).join();
  // A run that is waited for, as the device tool's queries are, its pid written by the child itself.
  const std::string pid_file = argv[1];
  std::thread([&] {
    std::thread([pid_file] {
      (void)vlm::platform::run_process({"/bin/sh", "-c", "echo $$ > \"$0.run\"; exec sleep 60", pid_file});
    }).detach();
  }).join();
  while (true) {
    std::ifstream run(pid_file + ".run");
    if (run >> run_pid) break;
    ::usleep(10'000);
  }
  std::ofstream(pid_file) << held->pid() << ' ' << run_pid << '\n';
  while (true) ::pause();
}
