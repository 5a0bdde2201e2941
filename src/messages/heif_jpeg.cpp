#include "messages/heif_jpeg.hpp"

#include <libheif/heif.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "messages/jpeg_errors.hpp"
#include "messages/picture_thumbnail.hpp"

namespace vlm::messages {

namespace {

struct ContextFree {
  void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleRelease {
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageRelease {
  void operator()(heif_image* image) const { heif_image_release(image); }
};

std::string heif_failure(const heif_error& error) {
  return std::string("Couldn't decode the HEIF image: ") + (error.message ? error.message : "unknown error");
}

// Only plain C objects live between setjmp and a longjmp back to it.
bool encode_rgb(const std::uint8_t* pixels, int stride, int width, int height, int quality, unsigned char** out,
                unsigned long* out_size, JpegErrors& errors) {
  jpeg_compress_struct info{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_jump_out;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, out, out_size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // libjpeg takes rows as non-const pointers but does not write through them.
    JSAMPROW row = const_cast<JSAMPROW>(pixels + static_cast<std::size_t>(info.next_scanline) * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

using Context = std::unique_ptr<heif_context, ContextFree>;
using Handle = std::unique_ptr<heif_image_handle, HandleRelease>;
using Image = std::unique_ptr<heif_image, ImageRelease>;

// The context must outlive the handle, and both the bytes they were read from.
struct Primary {
  Context context;
  Handle handle;
};

std::expected<Primary, std::string> open_primary(std::span<const std::uint8_t> heif) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { heif_init(nullptr); });

  Context context(heif_context_alloc());
  if (!context) return std::unexpected("Couldn't decode the HEIF image: out of memory");
  if (auto read = heif_context_read_from_memory_without_copy(context.get(), heif.data(), heif.size(), nullptr);
      read.code != heif_error_Ok) {
    return std::unexpected(heif_failure(read));
  }
  heif_image_handle* raw_handle = nullptr;
  if (auto primary = heif_context_get_primary_image_handle(context.get(), &raw_handle); primary.code != heif_error_Ok) {
    return std::unexpected(heif_failure(primary));
  }
  Handle handle(raw_handle);
  return Primary{std::move(context), std::move(handle)};
}

std::expected<std::vector<std::uint8_t>, std::string> handle_to_jpeg(heif_image_handle* handle, int quality) {
  heif_image* raw_image = nullptr;
  if (auto decoded = heif_decode_image(handle, &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
      decoded.code != heif_error_Ok) {
    return std::unexpected(heif_failure(decoded));
  }
  Image image(raw_image);
  const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  int stride = 0;
  const std::uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (!pixels || width <= 0 || height <= 0) return std::unexpected("Couldn't decode the HEIF image: no pixels");
  return rgb_to_jpeg(pixels, stride, width, height, quality);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> rgb_to_jpeg(const std::uint8_t* pixels, int stride, int width,
                                                                  int height, int quality) {
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  JpegErrors errors;
  const bool encoded = encode_rgb(pixels, stride, width, height, quality, &buffer, &size, errors);
  std::unique_ptr<unsigned char, decltype(&std::free)> owned(buffer, &std::free);
  if (!encoded) return std::unexpected(std::string("Couldn't write the JPEG image: ") + errors.message);
  return std::vector<std::uint8_t>(buffer, buffer + size);
}

std::expected<std::vector<std::uint8_t>, std::string> heif_to_jpeg(std::span<const std::uint8_t> heif, int quality) {
  auto primary = open_primary(heif);
  if (!primary) return std::unexpected(primary.error());
  return handle_to_jpeg(primary->handle.get(), quality);
}

std::expected<std::vector<std::uint8_t>, ThumbnailFailure> heif_thumbnail(std::span<const std::uint8_t> heif,
                                                                          int side) {
  auto primary = open_primary(heif);
  if (!primary) return std::unexpected(ThumbnailFailure{.message = primary.error()});
  heif_image_handle* handle = primary->handle.get();
  const auto width = static_cast<std::uint64_t>(std::max(0, heif_image_handle_get_width(handle)));
  const auto height = static_cast<std::uint64_t>(std::max(0, heif_image_handle_get_height(handle)));
  if (width * height > thumbnail_max_pixels) {
    return std::unexpected(ThumbnailFailure{.refused = true, .message = picture_too_large(width, height)});
  }
  // A phone stores a thumbnail of about 320 by 240 beside each photo: no decode of the photo at all.
  heif_item_id thumbnail_id = 0;
  if (heif_image_handle_get_list_of_thumbnail_IDs(handle, &thumbnail_id, 1) == 1) {
    heif_image_handle* raw_thumbnail = nullptr;
    if (heif_image_handle_get_thumbnail(handle, thumbnail_id, &raw_thumbnail).code == heif_error_Ok) {
      Handle thumbnail(raw_thumbnail);
      const auto small_width = static_cast<std::uint64_t>(std::max(0, heif_image_handle_get_width(thumbnail.get())));
      const auto small_height = static_cast<std::uint64_t>(std::max(0, heif_image_handle_get_height(thumbnail.get())));
      if (small_width * small_height > thumbnail_max_pixels) {
        return std::unexpected(
            ThumbnailFailure{.refused = true, .message = picture_too_large(small_width, small_height)});
      }
      // One larger than the bubble needs is no thumbnail: the photo is reduced instead.
      if (std::max(small_width, small_height) <= 2 * static_cast<std::uint64_t>(side)) {
        if (auto jpeg = handle_to_jpeg(thumbnail.get(), thumbnail_quality)) return std::move(*jpeg);
      }
    }
  }
  auto whole = handle_to_jpeg(handle, heif_jpeg_quality);
  if (!whole) return std::unexpected(ThumbnailFailure{.message = whole.error()});
  auto reduced = jpeg_thumbnail(*whole, side);
  // Already small: the photo as decoded is the picture.
  if (!reduced && !reduced.error().refused) return std::move(*whole);
  return reduced;
}

}  // namespace vlm::messages
