#pragma once
// The shared state objects of the shell, created once at the windowed start.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace vlm::app {

// The summary generation counter: a running summary stops when it no longer equals its value.
struct AiControl {
  std::atomic<std::uint64_t> generation{0};
};

struct LaunchedAt {
  std::chrono::steady_clock::time_point instant = std::chrono::steady_clock::now();
};

// A release found by the most recent check that found one.
struct PendingRelease {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string url;
  std::string signature;
};

struct PendingUpdate {
  std::mutex mutex;
  std::optional<PendingRelease> release;
};

}  // namespace vlm::app
