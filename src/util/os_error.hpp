#pragma once
// The operating system's reason for a failure, in the form every error text of ours carries it.

#include <cstring>
#include <string>

#include <fmt/core.h>

namespace vlm::util {

inline std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

}  // namespace vlm::util
