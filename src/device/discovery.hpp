#pragma once
// Device discovery: the device-multiplexing service probe, the tool's device listing and the
// records the page gets, one per device with its USB and network entries joined.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/engine.hpp"
#include "util/json.hpp"

namespace vlm::device {

// One entry of the tool's listing; absent (or null) members are empty.
struct RawDevice {
  std::string unique_device_id;
  std::string identifier;
  std::string device_name;
  std::string product_type;
  std::string product_version;
  std::string connection_type;
};

struct DeviceInfo {
  std::string udid;
  std::string connection;  // "usb" or "network"
  std::optional<std::string> name;
  std::optional<std::string> product_type;
  std::optional<std::string> product_version;
  bool paired = false;

  bool operator==(const DeviceInfo&) const = default;
};

Json to_json(const DeviceInfo& device);

DeviceInfo device_info_from_raw(const RawDevice& raw);
std::vector<DeviceInfo> merge_device_list(const std::vector<RawDevice>& entries);

// The listing as the tool prints it: a JSON array of objects and nothing after it.
std::expected<std::vector<RawDevice>, std::string> parse_device_listing(std::string_view json);

// The sentence for a failed listing, from its error output.
std::string device_list_failure_message(std::string_view error_output);

struct ListDevicesOptions {
  std::chrono::milliseconds time_limit{25'000};
  std::chrono::milliseconds retry_pause{400};
  int attempts = 3;
  DeviceSupportOptions support;
};

std::expected<std::vector<DeviceInfo>, std::string> list_devices(const ListDevicesOptions& options = {});

}  // namespace vlm::device
