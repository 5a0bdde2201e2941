#pragma once
// Decoded pictures between their decoder and the bytes the page gets: turned upright by their EXIF
// orientation, brought into sRGB from their own colour profile (Little CMS), reduced by averaging,
// and written as JPEG, or as PNG when they are transparent. Plain functions on memory, no I/O.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vlm::messages {

// Encoded picture bytes and the MIME type they are ("image/jpeg" or "image/png").
struct Picture {
  std::vector<std::uint8_t> bytes;
  std::string mime;
};

// Rows of interleaved 8-bit samples without padding: RGB (3 channels) or RGBA with straight,
// not premultiplied, alpha (4).
struct Pixels {
  int width = 0;
  int height = 0;
  int channels = 3;
  std::vector<std::uint8_t> samples;
};

// The Orientation tag (1 to 8) of an APP1 marker's content ("Exif\0\0" and a TIFF header), read by
// libexif; 1 when there is none or it is out of range.
int exif_orientation(std::span<const std::uint8_t> app1);

// The picture as it is to be shown under an EXIF orientation: mirrored and turned in quarter turns.
// Orientations 5 to 8 swap width and height.
Pixels oriented(Pixels pixels, int orientation);

// Converts the samples from the colour space an ICC profile describes to sRGB (perceptual intent,
// alpha left as it is). A profile Little CMS cannot read, or one that is not of an RGB space,
// leaves them as they are and gives false.
bool icc_to_srgb(Pixels& pixels, std::span<const std::uint8_t> icc);

// The same from a space given by its primaries and white point (CIE xy), with the sRGB transfer
// curve or, when `linear`, none: a HEIF's nclx colour description.
struct Chromaticities {
  float red_x, red_y, green_x, green_y, blue_x, blue_y, white_x, white_y;
};
bool primaries_to_srgb(Pixels& pixels, const Chromaticities& space, bool linear);

// Reduced to `width` by `height` by averaging the source pixels each covers, colour weighted by
// alpha so transparent pixels lend no colour to their neighbours' edge. Never enlarges.
Pixels reduced(const Pixels& pixels, int width, int height);

// Whether any pixel is less than opaque.
bool has_transparency(const Pixels& pixels);

// JPEG at `quality` (alpha dropped) for an opaque picture, PNG for one with transparency. Errors
// are libjpeg's or libpng's message.
std::expected<Picture, std::string> encode_picture(const Pixels& pixels, int quality);

std::expected<std::vector<std::uint8_t>, std::string> pixels_to_png(const Pixels& pixels);

}  // namespace vlm::messages
