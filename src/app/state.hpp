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

// A release found by the most recent check that found one: what the update client needs to
// download, verify and install it. Installing takes it out of `PendingUpdate`, so it is used once.
struct PendingRelease {
  std::string version;  // as the release description gives it
  std::optional<std::string> notes;
  std::optional<std::string> date;  // the publication time, written for the page
  std::string package_url;
  std::string signature;  // the package's minisign signature, as the description carries it
};

struct PendingUpdate {
  std::mutex mutex;
  std::optional<PendingRelease> release;
};

}  // namespace vlm::app
