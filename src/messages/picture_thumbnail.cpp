/*
 * Turns a JPEG into a small upright sRGB picture, or gives a failure that says whether the
 * original may still be served. jpeg_thumbnail owns the buffers and the Decoder, and decode_scaled
 * fills them in one pass through libjpeg: header, bounds, markers, then pixels at some eighths of
 * the full size. Errors and excess scans leave libjpeg by longjmp to the one setjmp, and the flag
 * in Decoder tells the two apart afterwards. Colour conversion, turning and encoding run last, on
 * the reduced pixels.
 */
#include "messages/picture_thumbnail.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <string_view>

#include "messages/heif_jpeg.hpp"
#include "messages/jpeg_errors.hpp"

namespace vlm::messages {

namespace {

// A progressive JPEG may repeat its scans without end, each a pass over the whole picture; a
// camera writes one scan, a progressive encoder about ten.
constexpr int max_scans = 200;

struct Decoder {
  JpegErrors errors;
  jpeg_progress_mgr progress{};
  bool too_many_scans = false;
};

// libjpeg calls this as it works through the data. Scans count from 1, so 200 pass and the 201st
// jumps out; the flag is set first because the jump itself only says that decoding failed.
void watch_scans(j_common_ptr info) {
  auto* decoder = reinterpret_cast<Decoder*>(info->client_data);
  const auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
  if (decompress->input_scan_number > max_scans) {
    decoder->too_many_scans = true;
    std::longjmp(decoder->errors.jump, 1);
  }
}

enum class Decoded { pixels, too_large, small_enough, failed };

// What the picture's markers say about how to show it.
struct Markers {
  std::vector<std::uint8_t> exif;  // the APP1 marker's content
  std::vector<std::uint8_t> icc;   // the profile that the APP2 markers carry in pieces
};

// The length is given because the two zero bytes belong to the signature; without it the view
// would stop after "Exif".
constexpr std::string_view exif_signature{"Exif\0\0", 6};

// Only plain C objects live between setjmp and a longjmp back to it; `pixels` and `markers` belong
// to the caller.
Decoded decode_scaled(std::span<const std::uint8_t> jpeg, int side, Decoder& decoder, std::vector<std::uint8_t>& pixels,
                      Markers& markers, unsigned& width, unsigned& height) {
  jpeg_decompress_struct info{};
  info.err = jpeg_std_error(&decoder.errors.manager);
  decoder.errors.manager.error_exit = jpeg_jump_out;
  // Set before the decompressor is created, so an error there lands here too. Destroying is fine
  // even then, since info starts zeroed.
  if (setjmp(decoder.errors.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return Decoded::failed;
  }
  // Creating clears the progress pointer and sets up the memory manager, so both are filled in
  // only after it.
  jpeg_create_decompress(&info);
  info.client_data = &decoder;
  decoder.progress.progress_monitor = watch_scans;
  info.progress = &decoder.progress;
  info.mem->max_memory_to_use = thumbnail_decoder_memory;
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  // Must come before jpeg_read_header, which otherwise skips these markers. 0xFFFF keeps each one
  // whole.
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&info, TRUE);
  width = info.image_width;
  height = info.image_height;
  const std::uint32_t longer = std::max(width, height);
  if (static_cast<std::uint64_t>(width) * height > thumbnail_max_pixels) {
    jpeg_destroy_decompress(&info);
    return Decoded::too_large;
  }
  if (longer <= static_cast<std::uint32_t>(side) * 2) {
    // Reducing would save the page little, and could halve it at best.
    jpeg_destroy_decompress(&info);
    return Decoded::small_enough;
  }
  // Rounds up as libjpeg does. With side 432, a longer side of 4032 stops at one eighth (504),
  // while 3000 gives 375, too small, and goes on to two eighths (750).
  unsigned eighths = 1;
  while (eighths < 8 && (static_cast<std::uint64_t>(longer) * eighths + 7) / 8 < static_cast<std::uint64_t>(side)) {
    ++eighths;
  }
  // APP1 may hold other data such as XMP, hence the signature test; the first Exif marker wins.
  // The content is copied because the list is freed with info.
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 1 && marker->data_length > exif_signature.size() &&
        std::string_view(reinterpret_cast<const char*>(marker->data), exif_signature.size()) == exif_signature) {
      markers.exif.assign(marker->data, marker->data + marker->data_length);
      break;
    }
  }
  JOCTET* icc = nullptr;
  unsigned int icc_length = 0;
  if (jpeg_read_icc_profile(&info, &icc, &icc_length)) {
    markers.icc.assign(icc, icc + icc_length);
    std::free(icc);
  }
  info.scale_num = eighths;
  info.scale_denom = 8;
  // A CMYK or YCCK file makes jpeg_start_decompress raise an error here, which ends as failed.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  // From here width and height are the reduced size; the early returns above leave the declared
  // size, which the refusal message quotes.
  width = info.output_width;
  height = info.output_height;
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  pixels.resize(stride * height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels.data() + static_cast<std::size_t>(info.output_scanline) * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return Decoded::pixels;
}

}  // namespace

std::string picture_too_large(std::uint64_t width, std::uint64_t height) {
  return fmt::format(
      "This picture is too large to show here ({} × {} pixels; pictures up to {} megapixels are shown). Save it to "
      "open it.",
      width, height, thumbnail_max_pixels / 1'000'000);
}

std::expected<Picture, ThumbnailFailure> jpeg_thumbnail(std::span<const std::uint8_t> jpeg, int side) {
  Decoder decoder;
  std::vector<std::uint8_t> pixels;
  Markers markers;
  unsigned width = 0;
  unsigned height = 0;
  switch (decode_scaled(jpeg, side, decoder, pixels, markers, width, height)) {
    case Decoded::too_large:
      return std::unexpected(ThumbnailFailure{.refused = true, .message = picture_too_large(width, height)});
    case Decoded::small_enough:
      return std::unexpected(ThumbnailFailure{.message = "The picture is small enough as it is."});
    case Decoded::failed:
      if (decoder.too_many_scans) {
        return std::unexpected(ThumbnailFailure{
            .refused = true,
            .message =
                fmt::format("This picture has more than {} scans and is not shown. Save it to open it.", max_scans)});
      }
      return std::unexpected(
          ThumbnailFailure{.message = std::string("Couldn't decode the JPEG image: ") + decoder.errors.message});
    case Decoded::pixels:
      break;
  }
  Pixels decoded{.width = static_cast<int>(width),
                 .height = static_cast<int>(height),
                 .channels = 3,
                 .samples = std::move(pixels)};
  // The stored bytes keep both; the page shows this copy as it is, so it carries neither.
  icc_to_srgb(decoded, markers.icc);
  // Orientations 5 to 8 swap the sides, so 504 × 378 comes out as 378 × 504.
  auto encoded = encode_picture(oriented(std::move(decoded), exif_orientation(markers.exif)), thumbnail_quality);
  if (!encoded) return std::unexpected(ThumbnailFailure{.message = encoded.error()});
  return std::move(*encoded);
}

}  // namespace vlm::messages
