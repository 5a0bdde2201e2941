/*
 * Runs a thread that sleeps in poll on a udev monitor and calls a callback when an Apple USB
 * device is added or removed. DeviceWatch::start builds the libudev objects and an eventfd in a
 * heap-allocated State, and the thread then works with copies of the monitor pointer and the
 * descriptor. The destructor writes to the eventfd to wake the thread and end it.
 */
#include "device/device_watch.hpp"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vlm::device {

namespace {

// A missing key reads as an empty string, so callers compare without a separate check.
std::string property(const std::map<std::string, std::string, std::less<>>& properties, std::string_view name) {
  const auto found = properties.find(name);
  return found == properties.end() ? std::string() : found->second;
}

}  // namespace

bool is_apple_device_change(const std::map<std::string, std::string, std::less<>>& properties) {
  const std::string action = property(properties, "ACTION");
  // Other actions, such as "change" or "bind", are ignored.
  if (action != "add" && action != "remove") return false;
  if (property(properties, "SUBSYSTEM") != "usb" || property(properties, "DEVTYPE") != "usb_device") return false;
  // The kernel's PRODUCT is "<vendor>/<product>/<release>" in unpadded lower-case hex; udev adds
  // ID_VENDOR_ID padded to four digits.
  if (property(properties, "ID_VENDOR_ID") == apple_vendor_id) return true;
  // Reached when ID_VENDOR_ID is missing or differs. The slash ends the vendor field, so
  // "5ac/12a8/1000" matches and "5ac1/2/100" does not.
  const std::string product = property(properties, "PRODUCT");
  return product.starts_with("5ac/");
}

struct UdevDeleter {
  void operator()(udev* handle) const { udev_unref(handle); }
  void operator()(udev_monitor* monitor) const { udev_monitor_unref(monitor); }
  void operator()(udev_device* device) const { udev_device_unref(device); }
};

// Members are destroyed in reverse order, so the monitor goes before its context. The thread must
// be joined or detached by then, since destroying a joinable std::thread terminates the process.
struct DeviceWatch::State {
  std::unique_ptr<udev, UdevDeleter> context;
  std::unique_ptr<udev_monitor, UdevDeleter> monitor;
  // A plain descriptor that State does not close itself; the DeviceWatch destructor does.
  int stop_fd = -1;
  std::thread thread;
};

std::unique_ptr<DeviceWatch> DeviceWatch::start(std::function<void()> changed) {
  auto state = std::make_unique<State>();
  state->context.reset(udev_new());
  if (!state->context) return nullptr;
  // The events udev has processed: by then usbmuxd, which udev starts, has seen the device too.
  state->monitor.reset(udev_monitor_new_from_netlink(state->context.get(), "udev"));
  if (!state->monitor) return nullptr;
  // The filter is set before receiving is enabled, so events of other subsystems don't get queued
  // in between.
  if (udev_monitor_filter_add_match_subsystem_devtype(state->monitor.get(), "usb", "usb_device") < 0 ||
      udev_monitor_enable_receiving(state->monitor.get()) < 0) {
    return nullptr;
  }
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state->stop_fd < 0) return nullptr;
  // Both stay valid when the State's unique_ptr is moved into the DeviceWatch, because the State
  // itself doesn't move.
  udev_monitor* monitor = state->monitor.get();
  const int stop_fd = state->stop_fd;
  state->thread = std::thread([monitor, stop_fd, changed = std::move(changed)] {
    const int monitor_fd = udev_monitor_get_fd(monitor);
    while (true) {
      pollfd polls[2] = {{monitor_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(polls, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the monitor, so a stop wins over an event that arrived at the same time.
      if (polls[1].revents != 0) return;
      if ((polls[0].revents & POLLIN) == 0) continue;
      std::unique_ptr<udev_device, UdevDeleter> device(udev_monitor_receive_device(monitor));
      if (!device) continue;
      std::map<std::string, std::string, std::less<>> properties;
      for (udev_list_entry* entry = udev_device_get_properties_list_entry(device.get()); entry != nullptr;
           entry = udev_list_entry_get_next(entry)) {
        const char* value = udev_list_entry_get_value(entry);
        // The value can be null, which std::string must not be built from.
        properties.emplace(udev_list_entry_get_name(entry), value == nullptr ? "" : value);
      }
      // The next event waits until the callback returns, and so does a join in the destructor.
      if (is_apple_device_change(properties)) changed();
    }
  });
  return std::unique_ptr<DeviceWatch>(new DeviceWatch(std::move(state)));
}

DeviceWatch::DeviceWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

DeviceWatch::~DeviceWatch() {
  // An eventfd takes an eight-byte integer. The thread doesn't read it back, so the descriptor
  // stays readable and a stop sent during a callback is still seen at the next poll.
  const std::uint64_t one = 1;
  if (::write(state_->stop_fd, &one, sizeof one) < 0) {
    // The thread cannot be told to end; it is left to end with the process.
    state_->thread.detach();
  } else if (state_->thread.joinable()) {
    state_->thread.join();
  }
  ::close(state_->stop_fd);
}

}  // namespace vlm::device
