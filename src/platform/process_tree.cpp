#include "platform/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <thread>
#include <unordered_set>

#include "util/fd_io.hpp"

namespace vlm::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A small file of /proc read whole; empty when it is gone or unreadable.
std::string read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  std::array<char, 16384> buffer{};
  while (true) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      text.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return text;
}

struct ProcessStat {
  int pid = 0;
  char state = '?';
  int parent = 0;
  int group = 0;
  std::uint64_t start = 0;
};

// /proc/<pid>/stat: the name in parentheses may hold spaces and parentheses, so the fields are
// read after the last ')'.
std::optional<ProcessStat> read_stat(int pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;  // from field 3 (the state) on
  std::string_view rest = std::string_view(text).substr(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  const auto number = [](std::string_view field, auto& value) {
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    return error == std::errc() && end == field.data() + field.size();
  };
  ProcessStat stat;
  stat.pid = pid;
  stat.state = fields[0][0];
  if (!number(fields[1], stat.parent) || !number(fields[2], stat.group) || !number(fields[19], stat.start)) {
    return std::nullopt;
  }
  return stat;
}

bool carries_marker(int pid, const std::string& entry) {
  const std::string environment = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
  // Entries end in NUL: the entry matches whole, at the start or after a NUL.
  for (std::size_t at = environment.find(entry); at != std::string::npos; at = environment.find(entry, at + 1)) {
    if (at == 0 || environment[at - 1] == '\0') return true;
  }
  return false;
}

std::vector<ProcessStat> all_processes() {
  std::vector<ProcessStat> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    int pid = 0;
    const std::string_view name(entry->d_name);
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    if (auto stat = read_stat(pid)) found.push_back(*stat);
  }
  ::closedir(proc);
  return found;
}

}  // namespace

std::string current_boot_id() {
  std::string text = read_proc_file("/proc/sys/kernel/random/boot_id");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::optional<ProcessTreeId> new_process_tree_id() {
  auto marker = util::random_hex(16);
  ProcessTreeId id;
  id.boot_id = current_boot_id();
  if (!marker || id.boot_id.empty()) return std::nullopt;
  id.marker = std::move(*marker);
  return id;
}

std::optional<std::uint64_t> process_start_ticks(int pid) {
  const auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start;
}

namespace {

// The members with their start times, so a signal reaches the very process that was found.
std::vector<ProcessStat> tree_members(const ProcessTreeId& id) {
  // Nothing of an earlier boot runs; the pids of this one mean other processes.
  if (id.marker.empty() || id.boot_id != current_boot_id()) return {};
  const std::string entry = std::string(process_tree_variable) + "=" + id.marker + '\0';
  const auto processes = all_processes();
  const int self = ::getpid();
  // The group's number stays the leader's while the leader or its zombie exists, and no other
  // process can be given it meanwhile.
  bool leader_holds_group = false;
  for (const auto& process : processes) {
    if (id.leader > 0 && process.pid == id.leader && process.start == id.leader_start) leader_holds_group = true;
  }
  std::unordered_set<int> members;
  for (const auto& process : processes) {
    if (process.state == 'Z' || process.pid == self) continue;
    const bool leader = process.pid == id.leader && process.start == id.leader_start;
    const bool in_group = leader_holds_group && process.group == id.leader && process.start >= id.leader_start;
    if (leader || in_group || carries_marker(process.pid, entry)) members.insert(process.pid);
  }
  // Descendants that dropped the marker from their environment, as long as their parent is known.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& process : processes) {
      if (process.state == 'Z' || process.pid == self || members.contains(process.pid)) continue;
      if (members.contains(process.parent)) grew = members.insert(process.pid).second || grew;
    }
  }
  std::vector<ProcessStat> found;
  for (const auto& process : processes) {
    if (members.contains(process.pid)) found.push_back(process);
  }
  return found;
}

// Signals the process found, not one that took its pid after it ended: through a pidfd opened
// while its start time still matches. Without pidfds (before Linux 5.3) a plain kill.
void signal_member(const ProcessStat& member, int signal) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, member.pid, 0));
  if (pidfd < 0) {
    if (errno == ENOSYS) ::kill(member.pid, signal);
    return;
  }
  if (process_start_ticks(member.pid) == member.start) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
  }
  ::close(pidfd);
}

}  // namespace

std::vector<int> process_tree_members(const ProcessTreeId& id) {
  std::vector<int> pids;
  for (const auto& member : tree_members(id)) pids.push_back(member.pid);
  return pids;
}

bool end_process_tree(const ProcessTreeId& id, const TreeStop& stop) {
  struct Stage {
    int signal;
    std::chrono::milliseconds wait;
  };
  const std::array<Stage, 3> stages{
      {{SIGINT, stop.interrupt_grace}, {SIGTERM, stop.stop_grace}, {SIGKILL, stop.kill_wait}}};
  for (const Stage& stage : stages) {
    const auto deadline = Clock::now() + stage.wait;
    std::unordered_set<int> signalled;
    while (true) {
      const auto members = tree_members(id);
      if (members.empty()) return true;
      for (const auto& member : members) {
        if (!signalled.insert(member.pid).second) continue;
        signal_member(member, stage.signal);
        // A stopped member would hold the signal until it is continued.
        if (stage.signal != SIGKILL) signal_member(member, SIGCONT);
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return process_tree_members(id).empty();
}

}  // namespace vlm::platform
