#pragma once
// What a picture file declares before any decoder sees it: its sizes (every HEIF item, every GIF
// frame), a JPEG's scans and colour model, a HEIF's item and reference counts. Read by our own
// code from the headers alone, so that a small file declaring huge work is refused unopened.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vlm::messages {

enum class PictureFormat { other, jpeg, png, gif, webp, heif };

struct PictureHeader {
  PictureFormat format = PictureFormat::other;
  // The largest declared picture of the file (by area): the frame, item or canvas.
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool sized = false;  // a size was found where the format keeps it
  // JPEG
  int scans = 0;
  int components = 0;
  bool progressive = false;
  // HEIF: entries of its item table and targets of its item references.
  std::uint64_t items = 0;
  std::uint64_t references = 0;
  std::uint64_t properties = 0;

  std::uint64_t pixels() const { return width * height; }
};

// A phone's largest pictures (48-megapixel photos, panoramas of about 65) stay well below.
inline constexpr std::uint64_t picture_max_pixels = 100'000'000;
// A camera writes one scan and a progressive encoder about ten; past this the decoding work is
// the file's aim rather than its picture.
inline constexpr int picture_max_scans = 40;
// A 48-megapixel iPhone photo is a grid of 192 tiles, with its thumbnail, Exif, and a gain map of
// 48 tiles: about 250 items and as many references. Far beyond that is no photo.
inline constexpr std::uint64_t heif_max_items = 1000;
inline constexpr std::uint64_t heif_max_references = 2000;
inline constexpr std::uint64_t heif_max_properties = 4000;

PictureHeader read_picture_header(std::span<const std::uint8_t> bytes);

// The sentence the page shows instead of a picture no decoder may be given (past a bound, or a
// HEIF without its sizes); none when it may be decoded.
std::optional<std::string> picture_refusal(const PictureHeader& header);

// Whether the web view may decode the file as stored: within the bounds, and no work beyond a
// pass or a few over its pixels (a baseline or ordinary progressive JPEG, a colour model the
// web view shows without converting).
bool cheap_to_show_as_stored(const PictureHeader& header);

// "This picture could not be shown. Save it to open it."
inline constexpr std::string_view picture_not_shown = "This picture could not be shown. Save it to open it.";

}  // namespace vlm::messages
