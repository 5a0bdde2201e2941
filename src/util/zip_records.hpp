#pragma once
// The ZIP record signatures and extra-field ids that the writer writes and the reader looks for.

#include <cstdint>

namespace vlm::util::zip {

constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;

constexpr std::uint16_t zip64_field_id = 0x0001;
constexpr std::uint16_t unicode_path_field_id = 0x7075;
constexpr std::uint16_t extended_time_field_id = 0x5455;

}  // namespace vlm::util::zip
