#pragma once
// Pictures at the size the page draws them in a bubble: a JPEG decoded at a reduced scale by
// libjpeg-turbo, which scales inside its inverse DCT (a camera photo at an eighth of its side costs
// a small part of a full decode), and a HEIF photo's embedded thumbnail read by libheif when it is
// large enough. Both check the picture's declared size before anything is decoded, and both come
// out as the phone shows the picture: upright by its orientation, in sRGB from its colour profile,
// as PNG when transparent. Plain functions on bytes.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "messages/picture_pixels.hpp"

namespace vlm::messages {

// One and a half times the 288 px a picture is drawn high: sharp on an ordinary screen, fair on a
// double-density one, and a phone camera's photo decodes at an eighth (measured: 26 kB a picture
// and about two thirds of the decoding time of a quarter, 65 kB).
inline constexpr int thumbnail_side = 432;
inline constexpr int bubble_height = 288;
inline constexpr int thumbnail_quality = 82;
// A phone's largest pictures (48-megapixel photos, panoramas of about 65) stay well below.
inline constexpr std::uint64_t thumbnail_max_pixels = 100'000'000;
// What libjpeg may hold at once, its buffers of a progressive picture included.
inline constexpr long thumbnail_decoder_memory = 256L << 20;

struct ThumbnailFailure {
  // A picture whose declared size is past the bounds: the caller reports it rather than serving
  // the file, which would hand the same decode to the web view.
  bool refused = false;
  std::string message;
};

// "This picture is too large to show here (<width> × <height> pixels; pictures up to 100
// megapixels are shown). Save it to open it."
std::string picture_too_large(std::uint64_t width, std::uint64_t height);

// A JPEG whose longer side is at least `side` (the smallest eighth of the original that is),
// turned by its EXIF orientation and converted to sRGB from its ICC profile, or a failure: refused
// past the pixel bound or with endless scans, otherwise not refused (no more than twice `side`
// already, undecodable, or a colour model that libjpeg cannot turn into RGB); then the stored file
// may be served as it is, the web view turning it by its tag. The declared size is checked before
// any decoding. Blocks for the decode: run it on the blocking pool.
std::expected<Picture, ThumbnailFailure> jpeg_thumbnail(std::span<const std::uint8_t> jpeg, int side = thumbnail_side);

// The HEIF photo's embedded thumbnail when it is at least as high as a bubble draws the photo (and
// keeps its alpha); otherwise the primary image decoded and reduced to `side` on its longer side,
// or whole when it is no more than twice that. JPEG, or PNG for a transparent picture. Refused
// past the pixel bound, as above.
std::expected<Picture, ThumbnailFailure> heif_thumbnail(std::span<const std::uint8_t> heif, int side = thumbnail_side);

}  // namespace vlm::messages
