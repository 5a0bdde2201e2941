#pragma once
// What the web view may be handed of an untrusted picture: its header checked first, then either
// the stored bytes when decoding them is cheap, or what the picture worker made of them, itself
// checked again. Never a picture past the bounds, never HEIF (the web view cannot draw it).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "messages/picture_header.hpp"
#include "messages/picture_worker.hpp"

namespace vlm::messages {

// The side a link preview's card draws its picture at (224 px wide), and half again for a
// double-density screen.
inline constexpr int preview_picture_side = 336;

// A JPEG or HEIF reduced to at most twice `side` along its longer side, or the stored file when it
// is that small and cheap to decode already. The error is the sentence the page shows.
std::expected<std::vector<std::uint8_t>, std::string> reduced_picture(std::span<const std::uint8_t> bytes,
                                                                      const PictureHeader& header, int side,
                                                                      const PictureWorkerLimits& limits);

// The picture at full size for the viewer: as stored when cheap to decode, else HEIF converted and
// costly JPEGs re-encoded as baseline by the worker. The error is the sentence the page shows.
std::expected<std::vector<std::uint8_t>, std::string> viewable_picture(std::span<const std::uint8_t> bytes,
                                                                       const PictureHeader& header,
                                                                       const PictureWorkerLimits& limits);

// A link preview's picture (PNG, JPEG, GIF or WebP as fetched) as the card's data URL, reduced to
// the card; none when it is past the checks or cannot be made small. Blocks for the worker.
std::optional<std::string> preview_picture_url(std::string_view mime, std::span<const std::uint8_t> bytes,
                                               const PictureWorkerLimits& limits = {});

}  // namespace vlm::messages
