#pragma once
// Hears from the system (udev) when an Apple USB device is plugged in or out, so the page asks the
// device tool only then instead of every few seconds. Without udev (a container, say) nothing is
// heard and the page's slow pace is all there is.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace vlm::device {

// The event the page hears when a phone was plugged in or out (payload null).
inline constexpr std::string_view devices_changed_event = "devices-changed";

// Apple's USB vendor id, as udev writes it.
inline constexpr std::string_view apple_vendor_id = "05ac";

// Whether a udev event with these properties is an Apple device's USB device (not one of its
// interfaces) arriving or leaving. A removal has no attribute files left to read, so only the
// event's own properties are used.
bool is_apple_device_change(const std::map<std::string, std::string, std::less<>>& properties);

class DeviceWatch {
 public:
  // Starts watching on a thread of its own; `changed` runs on that thread. None when udev cannot
  // be watched.
  static std::unique_ptr<DeviceWatch> start(std::function<void()> changed);

  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;
  ~DeviceWatch();

  struct State;

 private:
  explicit DeviceWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vlm::device
