#pragma once
// Unicode text rules the readers share: full lower-case mapping (not just ASCII), as e-mail keys
// and search matching need.

#include <string>
#include <string_view>

namespace vlm::messages {

// The full Unicode lower-case mapping of UTF-8 text (root locale), independent of the user's
// locale; ill-formed UTF-8 becomes U+FFFD.
std::string unicode_lowercase(std::string_view text);

}  // namespace vlm::messages
