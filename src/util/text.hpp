#pragma once
// Small text helpers shared by the subsystems.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlm::util {

// Decodes bytes as UTF-8, replacing every ill-formed sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Bytes as text to show, nothing lost: well-formed UTF-8 stays, and every byte of an ill-formed
// sequence, and every control character, reads "\xNN" (a file name may hold any byte but "/").
std::string escaped_utf8(std::string_view bytes);

// The hexadecimal digits of bytes (two lower-case digits each), and back; none for anything else.
std::string hex_of_bytes(std::string_view bytes);
std::optional<std::string> bytes_of_hex(std::string_view hex);

// Trims ASCII and Unicode white space from both ends.
std::string_view trim(std::string_view text);

std::string ascii_lowercase(std::string_view text);

// An amount of disk space for a sentence: whole KB, rounded up, below 100 KiB ("0 KB", "30 KB"),
// "0.4 MB" below 1 MiB, whole MB below 1 GiB, else GB to one decimal ("850 MB", "2.5 GB"), so that
// a small figure never reads "0.0 MB" or "0.0 GB".
std::string space_text(std::uint64_t bytes);

}  // namespace vlm::util
