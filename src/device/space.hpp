#pragma once
// The space a device's backup needs: its used data from two disk-usage queries, the free space
// where its backup is written, and whether it would be its first backup there.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "host/app_handle.hpp"
#include "util/json.hpp"

namespace vlm::device {

struct StorageEstimate {
  std::uint64_t device_used_bytes = 0;
  std::uint64_t free_bytes = 0;
  bool first_backup = true;
};

Json to_json(const StorageEstimate& estimate);

struct DiskUsageLimits {
  std::chrono::milliseconds query{8'000};
};

// (TotalDataCapacity, TotalDataAvailable); the capacity query takes the lockdown lock first.
std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> query_device_capacity(
    std::string_view udid, const DiskUsageLimits& limits = {});

// Null (no value) whenever a figure cannot be had.
std::optional<StorageEstimate> estimate_backup_space(const host::AppHandle& app, std::string_view udid,
                                                     const DiskUsageLimits& limits = {});

}  // namespace vlm::device
