#pragma once
// HEIF pictures decoded in process (libheif) and written as JPEG (libjpeg-turbo): the way an
// iPhone photo still reaches the page where the ffmpeg build cannot decode HEIF.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vlm::messages {

inline constexpr int heif_jpeg_quality = 90;

// The primary image of a HEIF file as a baseline JPEG, alpha dropped. Errors are libheif's or
// libjpeg's message. Blocks for as long as decoding takes: run it on the blocking pool.
std::expected<std::vector<std::uint8_t>, std::string> heif_to_jpeg(std::span<const std::uint8_t> heif,
                                                                   int quality = heif_jpeg_quality);

// Interleaved 8-bit RGB rows as a baseline JPEG; the error is libjpeg's message.
std::expected<std::vector<std::uint8_t>, std::string> rgb_to_jpeg(const std::uint8_t* pixels, int stride, int width,
                                                                  int height, int quality);

}  // namespace vlm::messages
