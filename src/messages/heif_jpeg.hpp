#pragma once
// HEIF pictures decoded in process (libheif) and written as JPEG (libjpeg-turbo), or as PNG when
// they are transparent: the way an iPhone photo or sticker reaches the page, where the ffmpeg build
// cannot decode HEIF.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "messages/picture_pixels.hpp"

namespace vlm::messages {

inline constexpr int heif_jpeg_quality = 90;

// The primary image of a HEIF file as the phone shows it: upright, in sRGB from its own colour
// profile, as JPEG, or as PNG when it has transparency. Errors are libheif's, libjpeg's or
// libpng's message. Blocks for as long as decoding takes: run it on the blocking pool.
std::expected<Picture, std::string> heif_to_picture(std::span<const std::uint8_t> heif,
                                                    int quality = heif_jpeg_quality);

// Interleaved 8-bit RGB rows (or RGBA, `components` 4, whose alpha is dropped) as a baseline JPEG;
// the error is libjpeg's message.
std::expected<std::vector<std::uint8_t>, std::string> rgb_to_jpeg(const std::uint8_t* pixels, int stride, int width,
                                                                  int height, int quality, int components = 3);

}  // namespace vlm::messages
