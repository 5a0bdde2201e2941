#pragma once
// Turning backup encryption on or off on the device, with the remembered password kept in step.

#include <expected>
#include <string>
#include <string_view>

#include "host/app_handle.hpp"

namespace vlm::device {

// On success after turning on, the password is remembered for the device; after turning off,
// the device's password, cached keys and work folders are forgotten. A failure changes nothing.
std::expected<void, std::string> set_backup_encryption(const host::AppHandle& app, std::string_view udid, bool enable,
                                                       const std::string& password);

// Every occurrence of the secret in the text replaced by "***".
std::string redact(std::string text, std::string_view secret);

}  // namespace vlm::device
