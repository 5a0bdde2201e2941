// A child's whole process tree: found through its marker, its group and parent links, wherever its
// members went; never a process that merely has a recorded pid, or another tree's marker.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "support/temp_tree.hpp"

namespace vlm::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The pids a script wrote, one a line, once it wrote "ready".
std::vector<int> wait_for_pids(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    std::vector<int> pids;
    for (std::string line; std::getline(in, line);) {
      if (line == "ready") return pids;
      pids.push_back(std::stoi(line));
    }
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

std::set<int> as_set(const std::vector<int>& pids) { return {pids.begin(), pids.end()}; }

TEST(ProcessTree, FindsEveryMemberWhereverItWentAndEndsOnlyThem) {
  const vlm::testing::TempTree tree("vlm-tree");
  const fs::path pids = tree.path() / "pids";
  // A child without the marker (env -i) found through its parent; one without it whose parent
  // exited, found through the group; one in a session of its own, found through the marker.
  const std::string script = "env -i sleep 60 & echo $! >> '" + pids.string() + "'; " +
                             "(env -i sleep 60 & echo $! >> '" + pids.string() + "') ; " +
                             "setsid sleep 60 & echo $! >> '" + pids.string() + "'; " + "echo ready >> '" +
                             pids.string() + "'; exec sleep 60";
  const auto id = new_process_tree_id();
  ASSERT_TRUE(id);
  auto leader = ChildProcess::spawn_tree({"/bin/sh", "-c", script}, {}, *id);
  ASSERT_TRUE(leader) << leader.error().message;
  const auto& tree_id = *leader->tree();
  EXPECT_EQ(tree_id.leader, leader->pid());
  EXPECT_EQ(tree_id.leader_start, process_start_ticks(leader->pid()));

  // Outside the tree: a child of ours, and one carrying another tree's marker.
  auto other = ChildProcess::spawn({"sleep", "60"});
  ASSERT_TRUE(other);
  std::string another = id->marker;
  another[0] = another[0] == '0' ? '1' : '0';
  auto foreign = ChildProcess::spawn({"sleep", "60"}, {{std::string(process_tree_variable), another}});
  ASSERT_TRUE(foreign);

  auto expected = wait_for_pids(pids);
  ASSERT_EQ(expected.size(), 3u);
  expected.push_back(leader->pid());
  EXPECT_EQ(as_set(process_tree_members(tree_id)), as_set(expected));

  EXPECT_TRUE(leader->end_tree(TreeStop{100ms, 100ms, 5000ms}));
  for (const int pid : expected) EXPECT_FALSE(running(pid)) << pid;
  EXPECT_TRUE(process_tree_members(tree_id).empty());
  ASSERT_TRUE(leader->try_wait());
  EXPECT_EQ((*leader->try_wait())->signal, SIGINT);
  EXPECT_TRUE(running(other->pid()));
  EXPECT_TRUE(running(foreign->pid()));
}

TEST(ProcessTree, ALeaderSeenExitedKeepsItsGroupUntilTheTreeIsEnded) {
  const vlm::testing::TempTree tree("vlm-tree");
  const fs::path pids = tree.path() / "pids";
  const auto id = new_process_tree_id();
  ASSERT_TRUE(id);
  // The leader exits at once and leaves a child that ignores SIGINT and SIGTERM, without the marker.
  auto leader = ChildProcess::spawn_tree(
      {"/bin/sh", "-c",
       "trap '' INT TERM; env -i sleep 60 & echo $! >> '" + pids.string() + "'; echo ready >> '" + pids.string() + "'"},
      {}, *id);
  ASSERT_TRUE(leader);
  const auto left = wait_for_pids(pids);
  ASSERT_EQ(left.size(), 1u);
  const auto exit = leader->wait_for(20s);
  ASSERT_TRUE(exit && *exit);
  EXPECT_EQ((*exit)->exit_code, 0);
  // Its zombie still holds the group's number, so the orphan is found through the group.
  EXPECT_EQ(process_tree_members(*leader->tree()), left);
  EXPECT_TRUE(leader->end_tree(TreeStop{50ms, 50ms, 5000ms}));
  EXPECT_FALSE(running(left[0]));
  EXPECT_FALSE(running(leader->pid()));  // reaped
}

// A record read at a later start: only what it truly names is a member.
TEST(ProcessTree, ARecordNamesNoProcessThatMerelyHasItsPid) {
  auto sleeper = ChildProcess::spawn({"sleep", "60"});
  ASSERT_TRUE(sleeper);
  const auto start = process_start_ticks(sleeper->pid());
  ASSERT_TRUE(start);
  struct Case {
    const char* what;
    std::string boot_id;
    std::uint64_t leader_start;
    bool member;
  };
  const std::vector<Case> cases{
      {"the leader itself", current_boot_id(), *start, true},
      {"a later process with the leader's pid", current_boot_id(), *start - 1, false},
      {"a pid of an earlier boot", "00000000-0000-0000-0000-000000000000", *start, false},
  };
  for (const auto& row : cases) {
    ProcessTreeId id{"0123456789abcdef0123456789abcdef", row.boot_id, sleeper->pid(), row.leader_start};
    EXPECT_EQ(process_tree_members(id), row.member ? std::vector<int>{sleeper->pid()} : std::vector<int>{}) << row.what;
    if (!row.member) {
      EXPECT_TRUE(end_process_tree(id, TreeStop{0ms, 0ms, 100ms})) << row.what;
      EXPECT_TRUE(running(sleeper->pid())) << row.what;
    }
  }
}

}  // namespace
}  // namespace vlm::platform
