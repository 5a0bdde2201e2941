// Which udev events mean an Apple device came or went. The properties are those udev gives a USB
// device: the kernel's (ACTION, SUBSYSTEM, DEVTYPE, PRODUCT as "%x/%x/%x" of vendor, product and
// release, from usb_dev_uevent) and udev's own ID_VENDOR_ID of four hex digits.

#include <gtest/gtest.h>

#include "device/device_watch.hpp"

namespace vlm::device {
namespace {

using Properties = std::map<std::string, std::string, std::less<>>;

Properties iphone(std::string action) {
  return {{"ACTION", std::move(action)},      {"SUBSYSTEM", "usb"},     {"DEVTYPE", "usb_device"},
          {"PRODUCT", "5ac/12a8/1102"},       {"ID_VENDOR_ID", "05ac"}, {"ID_MODEL", "iPhone"},
          {"DEVNAME", "/dev/bus/usb/001/005"}};
}

TEST(DeviceWatch, TellsApplesUsbDevicesComingAndGoing) {
  struct Case {
    const char* what;
    Properties properties;
    bool change;
  };
  Properties interface = iphone("add");
  interface["DEVTYPE"] = "usb_interface";
  interface["INTERFACE"] = "255/254/2";
  Properties kernel_only = iphone("remove");
  kernel_only.erase("ID_VENDOR_ID");
  Properties keyboard = iphone("add");
  keyboard["PRODUCT"] = "46d/c31c/6400";
  keyboard["ID_VENDOR_ID"] = "046d";
  Properties lookalike = keyboard;
  lookalike["PRODUCT"] = "5ac0/1/0";  // another vendor whose id only begins with the same digits
  lookalike["ID_VENDOR_ID"] = "5ac0";
  const Case cases[] = {
      {"plugged in", iphone("add"), true},
      {"unplugged", iphone("remove"), true},
      {"unplugged, the kernel's properties alone", kernel_only, true},
      {"its configuration changed", iphone("change"), false},
      {"bound to its driver", iphone("bind"), false},
      {"one of its interfaces", interface, false},
      {"another maker's device", keyboard, false},
      {"a vendor id that only begins alike", lookalike, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_apple_device_change(c.properties), c.change) << c.what;
}

}  // namespace
}  // namespace vlm::device
