#include "device/space.hpp"

#include <filesystem>

#include "archive/backup_dirs.hpp"
#include "device/pairing.hpp"
#include "device/tool_run.hpp"
#include "platform/folders.hpp"
#include "util/text.hpp"

namespace vlm::device {

namespace fs = std::filesystem;

namespace {

// A live backup folder with at least one entry (readable or not) makes it not the first backup.
bool has_content(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(folder, error)) && !fs::is_directory(folder, error)) return false;
  fs::directory_iterator listing(folder, error);
  return !error && listing != fs::directory_iterator();
}

}  // namespace

Json to_json(const StorageEstimate& estimate) {
  Json out = Json::object();
  out["device_used_bytes"] = estimate.device_used_bytes;
  out["free_bytes"] = estimate.free_bytes;
  out["first_backup"] = estimate.first_backup;
  return out;
}

namespace {

// Nothing when the query gave no number; `trust_wait` is set when the phone's Trust dialog is open.
std::optional<std::uint64_t> disk_usage_value(std::string_view udid, std::string_view key,
                                              const DiskUsageLimits& limits, std::optional<LockdownLock::Ticket> ticket,
                                              bool& trust_wait) {
  const ToolOutcome outcome = run_device_tool({.arguments = {"lockdown", "get", "--udid", std::string(udid), "--domain",
                                                             "com.apple.disk_usage", "--key", std::string(key)},
                                               .time_limit = limits.query,
                                               .lockdown = true,
                                               .error_record_fails = true},
                                              std::move(ticket));
  trust_wait = outcome.pairing_wait;
  if (!outcome.succeeded()) return std::nullopt;
  return last_number_line(util::utf8_lossy(outcome.standard_output));
}

}  // namespace

std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> query_device_capacity(
    std::string_view udid, const DiskUsageLimits& limits) {
  // Both queries join the lock's queue together, the capacity query first; they then run one
  // after the other on this thread, as the lock would order them anyway.
  LockdownLock::Ticket capacity_turn(lockdown_lock());
  LockdownLock::Ticket available_turn(lockdown_lock());
  bool trust_wait = false;
  auto capacity = disk_usage_value(udid, "TotalDataCapacity", limits, std::move(capacity_turn), trust_wait);
  // The second query would only wait for the Trust answer too.
  if (trust_wait) return {capacity, std::nullopt};
  auto available = disk_usage_value(udid, "TotalDataAvailable", limits, std::move(available_turn), trust_wait);
  return {capacity, available};
}

std::optional<StorageEstimate> estimate_backup_space(const host::AppHandle& app, std::string_view udid,
                                                     const DiskUsageLimits& limits) {
  auto root = archive::device_storage_root(app, udid);
  if (!root) return std::nullopt;
  // Both queries would only start a pairing of their own on a phone known not to be paired.
  if (unpaired_refusal(udid)) return std::nullopt;
  const auto [capacity, available] = query_device_capacity(udid, limits);
  if (!capacity || !available) return std::nullopt;
  const auto free = platform::volume_free_bytes(*root);
  if (!free) return std::nullopt;
  StorageEstimate estimate;
  estimate.device_used_bytes = *available > *capacity ? 0 : *capacity - *available;
  estimate.free_bytes = *free;
  estimate.first_backup = !has_content(*root / std::string(udid));
  return estimate;
}

}  // namespace vlm::device
