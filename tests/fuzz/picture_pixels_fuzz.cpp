// What a picture's markers say about showing it, on crafted bytes: the EXIF orientation (libexif,
// read against a plain reading of the TIFF directory) and the ICC profile's conversion to sRGB
// (Little CMS), applied to a small picture as the worker does; then the steps after them, turning,
// reducing and writing PNG, on the same picture. Input: [width][height][flags][two-byte length,
// big-endian][APP1 content: "Exif\0\0" and a TIFF header][ICC profile].
#include <png.h>

#include <algorithm>
#include <array>
#include <optional>

#include "fuzz_check.hpp"
#include "messages/picture_pixels.hpp"

namespace {

using vlm::messages::Pixels;

std::uint16_t short_at(std::span<const std::uint8_t> tiff, std::size_t at, bool big) {
  return big ? static_cast<std::uint16_t>(tiff[at] << 8 | tiff[at + 1])
             : static_cast<std::uint16_t>(tiff[at + 1] << 8 | tiff[at]);
}

std::uint32_t long_at(std::span<const std::uint8_t> tiff, std::size_t at, bool big) {
  const std::uint32_t high = short_at(tiff, big ? at : at + 2, big);
  const std::uint32_t low = short_at(tiff, big ? at + 2 : at, big);
  return high << 16 | low;
}

// The first Orientation entry of the zeroth directory when it is a SHORT held in the entry itself,
// the directory lying whole inside the bytes; none otherwise.
std::optional<int> plain_orientation(std::span<const std::uint8_t> app1) {
  constexpr std::string_view signature{"Exif\0\0", 6};
  if (app1.size() < signature.size() + 8 ||
      !std::equal(signature.begin(), signature.end(), app1.begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    return std::nullopt;
  }
  const auto tiff = app1.subspan(signature.size());
  const bool big = tiff[0] == 'M' && tiff[1] == 'M';
  if (!big && !(tiff[0] == 'I' && tiff[1] == 'I')) return std::nullopt;
  if (short_at(tiff, 2, big) != 42) return std::nullopt;
  const std::uint64_t directory = long_at(tiff, 4, big);
  if (directory < 8 || directory + 2 > tiff.size()) return std::nullopt;
  const std::uint64_t count = short_at(tiff, directory, big);
  if (directory + 2 + count * 12 > tiff.size()) return std::nullopt;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::size_t entry = directory + 2 + i * 12;
    if (short_at(tiff, entry, big) != 0x0112) continue;
    const auto components = long_at(tiff, entry + 4, big);
    if (short_at(tiff, entry + 2, big) != 3 || components < 1 || components > 2) return std::nullopt;
    return short_at(tiff, entry + 8, big);
  }
  return std::nullopt;
}

int inverse_orientation(int orientation) {
  if (orientation == 6) return 8;
  if (orientation == 8) return 6;
  return orientation;
}

std::optional<Pixels> png_read_back(const std::vector<std::uint8_t>& png, int channels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  Pixels out{static_cast<int>(image.width), static_cast<int>(image.height), channels, {}};
  out.samples.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.samples.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm::messages;
  if (size < 5) return 0;
  const auto bytes = vlm::fuzz::bytes_of(data, size);
  const int flags = bytes[2];
  Pixels picture{.width = 1 + bytes[0] % 8, .height = 1 + bytes[1] % 8, .channels = (flags & 1) ? 4 : 3, .samples = {}};
  picture.samples.resize(static_cast<std::size_t>(picture.width) * picture.height * picture.channels);
  for (std::size_t i = 0; i < picture.samples.size(); ++i) {
    const bool alpha = picture.channels == 4 && i % 4 == 3;
    picture.samples[i] = static_cast<std::uint8_t>(alpha && (flags & 2) ? 255 : i * 151 + (i >> 3) * 17 + flags);
  }
  const std::size_t exif_length = std::min<std::size_t>(size - 5, bytes[3] << 8 | bytes[4]);
  const auto exif = bytes.subspan(5, exif_length);
  const auto icc = bytes.subspan(5 + exif_length);

  const int orientation = exif_orientation(exif);
  VLM_FUZZ_CHECK(orientation >= 1 && orientation <= 8);
  if (const auto plain = plain_orientation(exif); plain && *plain >= 1 && *plain <= 8) {
    VLM_FUZZ_CHECK(orientation == *plain);
  }

  // Colour conversion keeps the layout and the alpha, and a refused profile changes nothing.
  Pixels converted = picture;
  const bool changed = icc_to_srgb(converted, icc);
  VLM_FUZZ_CHECK(converted.width == picture.width && converted.height == picture.height &&
                 converted.channels == picture.channels && converted.samples.size() == picture.samples.size());
  if (!changed) VLM_FUZZ_CHECK(converted.samples == picture.samples);
  for (std::size_t i = 3; picture.channels == 4 && i < picture.samples.size(); i += 4) {
    VLM_FUZZ_CHECK(converted.samples[i] == picture.samples[i]);
  }

  // Every orientation moves pixels without changing one, and its inverse puts them back.
  for (int tag = 1; tag <= 8; ++tag) {
    const Pixels turned = oriented(converted, tag);
    const bool swapped = tag >= 5;
    VLM_FUZZ_CHECK(turned.width == (swapped ? converted.height : converted.width) &&
                   turned.height == (swapped ? converted.width : converted.height));
    VLM_FUZZ_CHECK(oriented(turned, inverse_orientation(tag)).samples == converted.samples);
  }
  const Pixels upright = oriented(converted, orientation);

  // A reduction never enlarges, and each of its samples lies within the picture's own range.
  const int width = 1 + (flags >> 2) % 8;
  const int height = 1 + (flags >> 5) % 8;
  const Pixels small = reduced(upright, width, height);
  const bool reduces = width < upright.width && height < upright.height;
  VLM_FUZZ_CHECK(small.width == (reduces ? width : upright.width) &&
                 small.height == (reduces ? height : upright.height));
  VLM_FUZZ_CHECK(small.samples.size() == static_cast<std::size_t>(small.width) * small.height * small.channels);
  for (int c = 0; c < upright.channels; ++c) {
    std::uint8_t low = 255;
    std::uint8_t high = 0;
    for (std::size_t i = c; i < upright.samples.size(); i += upright.channels) {
      low = std::min(low, upright.samples[i]);
      high = std::max(high, upright.samples[i]);
    }
    for (std::size_t i = c; i < small.samples.size(); i += small.channels) {
      // A block wholly transparent lends no colour: black.
      VLM_FUZZ_CHECK((small.samples[i] >= low && small.samples[i] <= high) || (c < 3 && small.samples[i] == 0));
    }
  }
  VLM_FUZZ_CHECK(has_transparency(upright) || !has_transparency(small));

  // PNG is lossless: what it writes reads back as the same samples.
  const auto png = pixels_to_png(small);
  VLM_FUZZ_CHECK(png.has_value());
  const auto back = png_read_back(*png, small.channels);
  VLM_FUZZ_CHECK(back && back->width == small.width && back->height == small.height && back->samples == small.samples);
  return 0;
}
