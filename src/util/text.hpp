#pragma once
// Small text helpers shared by the subsystems.

#include <string>
#include <string_view>

namespace vlm::util {

// Decodes bytes as UTF-8, replacing every ill-formed sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Trims ASCII and Unicode white space from both ends.
std::string_view trim(std::string_view text);

std::string ascii_lowercase(std::string_view text);

}  // namespace vlm::util
