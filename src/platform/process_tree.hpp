#pragma once
// The whole tree of processes one child started, found again wherever its members went: every
// member inherits a marker variable with a random value, so a grandchild that left the child's
// group (setsid) or was orphaned to init is still found, from this process or from a later one
// after this one was killed. No parent link is needed, so the other children of this process (the
// picture worker, ffmpeg) are never taken for the tree's.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::platform {

// The variable every member of a tree carries, with the tree's marker as its value.
inline constexpr std::string_view process_tree_variable = "VELMARINTH_PROCESS_TREE";

// What finds a tree's processes again. The boot id tells a tree of an earlier boot, of which
// nothing can run; the leader's start time tells the leader from a process that reuses its pid.
struct ProcessTreeId {
  std::string marker;
  std::string boot_id;
  int leader = 0;                  // 0 until the first process started
  std::uint64_t leader_start = 0;  // its start time in clock ticks after boot (/proc/<pid>/stat field 22)
};

// A fresh marker for the running boot; nothing when the system gives no random bytes or boot id.
std::optional<ProcessTreeId> new_process_tree_id();

// /proc/sys/kernel/random/boot_id, trimmed; empty when it cannot be read.
std::string current_boot_id();

// The start time of a process in clock ticks after boot; nothing when it does not exist.
std::optional<std::uint64_t> process_start_ticks(int pid);

// The processes of the tree that run now (zombies have ended): those carrying its marker, the
// leader when its start time matches, the members of the leader's group while the leader (or its
// zombie) holds the group's number, and every descendant of these.
std::vector<int> process_tree_members(const ProcessTreeId& id);

// How a tree is ended: SIGINT (as Ctrl+C in a terminal), SIGTERM after `interrupt_grace`, SIGKILL
// after `stop_grace` more, then up to `kill_wait` for the killed to go.
struct TreeStop {
  std::chrono::milliseconds interrupt_grace{5000};
  std::chrono::milliseconds stop_grace{10'000};
  std::chrono::milliseconds kill_wait{5000};
};

// Ends every member, also those started while it runs, each signal sent once to each; returns as
// soon as nothing of the tree runs. False when something still ran after the SIGKILL wait.
bool end_process_tree(const ProcessTreeId& id, const TreeStop& stop);

}  // namespace vlm::platform
