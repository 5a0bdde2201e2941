#pragma once
// Unicode text rules several subsystems share: full lower-case mapping (not just ASCII), as e-mail keys,
// search matching and the device tool's answers need.

#include <string>
#include <string_view>

namespace vlm::util {

// The full Unicode lower-case mapping of UTF-8 text (root locale), independent of the user's
// locale; ill-formed UTF-8 becomes U+FFFD.
std::string unicode_lowercase(std::string_view text);

}  // namespace vlm::util
