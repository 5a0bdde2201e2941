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
struct NclxFree {
  void operator()(heif_color_profile_nclx* profile) const { heif_nclx_color_profile_free(profile); }
};

std::string heif_failure(const heif_error& error) {
  return std::string("Couldn't decode the HEIF image: ") + (error.message ? error.message : "unknown error");
}

// Only plain C objects live between setjmp and a longjmp back to it.
bool encode_rgb(const std::uint8_t* pixels, int stride, int width, int height, int quality, int components,
                unsigned char** out, unsigned long* out_size, JpegErrors& errors) {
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
  info.input_components = components;
  // libjpeg-turbo skips the fourth sample of each pixel.
  info.in_color_space = components == 4 ? JCS_EXT_RGBX : JCS_RGB;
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
  // A grid's tiles one after another, in the calling thread: the picture worker has only a few
  // threads for its decoders, and libde265 takes one for each tile's decoder already.
  heif_context_set_max_decoding_threads(context.get(), 0);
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

bool has_colour_description(const heif_image_handle* handle) {
  return heif_image_handle_get_color_profile_type(handle) != heif_color_profile_type_not_present;
}

// Brings decoded samples into sRGB from the colour description an image carries (its `colr` box):
// an ICC profile, or primaries and a transfer curve (nclx). None, or BT.709's primaries, is sRGB.
void colour_to_srgb(const heif_image_handle* handle, Pixels& pixels) {
  if (const std::size_t size = heif_image_handle_get_raw_color_profile_size(handle); size > 0) {
    std::vector<std::uint8_t> icc(size);
    if (heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok && icc_to_srgb(pixels, icc)) {
      return;
    }
  }
  heif_color_profile_nclx* raw_nclx = nullptr;
  if (heif_image_handle_get_nclx_color_profile(handle, &raw_nclx).code != heif_error_Ok || raw_nclx == nullptr) {
    return;
  }
  const std::unique_ptr<heif_color_profile_nclx, NclxFree> nclx(raw_nclx);
  if (nclx->color_primaries == heif_color_primaries_ITU_R_BT_709_5 ||
      nclx->color_primaries == heif_color_primaries_unspecified) {
    return;
  }
  // High dynamic range curves want tone mapping, not a change of primaries: left as decoded.
  if (nclx->transfer_characteristics == heif_transfer_characteristic_ITU_R_BT_2100_0_PQ ||
      nclx->transfer_characteristics == heif_transfer_characteristic_ITU_R_BT_2100_0_HLG) {
    return;
  }
  primaries_to_srgb(pixels,
                    {nclx->color_primary_red_x, nclx->color_primary_red_y, nclx->color_primary_green_x,
                     nclx->color_primary_green_y, nclx->color_primary_blue_x, nclx->color_primary_blue_y,
                     nclx->color_primary_white_x, nclx->color_primary_white_y},
                    nclx->transfer_characteristics == heif_transfer_characteristic_linear);
}

// The image upright (libheif applies its irot and imir boxes), in sRGB, with its alpha when it has
// one. A thumbnail without a colour description of its own is taken to share its photo's.
std::expected<Pixels, std::string> decode_image(heif_image_handle* handle, const heif_image_handle* photo) {
  const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
  heif_image* raw_image = nullptr;
  if (auto decoded = heif_decode_image(handle, &raw_image, heif_colorspace_RGB,
                                       alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr);
      decoded.code != heif_error_Ok) {
    return std::unexpected(heif_failure(decoded));
  }
  Image image(raw_image);
  const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  int stride = 0;
  const std::uint8_t* samples = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (!samples || width <= 0 || height <= 0) return std::unexpected("Couldn't decode the HEIF image: no pixels");
  Pixels pixels{.width = width, .height = height, .channels = alpha ? 4 : 3, .samples = {}};
  const std::size_t row = static_cast<std::size_t>(width) * pixels.channels;
  pixels.samples.resize(row * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    std::copy_n(samples + static_cast<std::size_t>(y) * stride, row, pixels.samples.data() + row * y);
  }
  colour_to_srgb(has_colour_description(handle) || photo == nullptr ? handle : photo, pixels);
  return pixels;
}

std::uint64_t side_of(int length) { return static_cast<std::uint64_t>(std::max(0, length)); }

// A thumbnail the bubble would draw enlarged is not used: one that falls short of the height a
// bubble draws, or of the photo's own when that is less; so is one that lost the photo's alpha.
Handle drawable_thumbnail(heif_image_handle* photo) {
  const int count = heif_image_handle_get_number_of_thumbnails(photo);
  if (count <= 0) return nullptr;
  std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
  heif_image_handle_get_list_of_thumbnail_IDs(photo, ids.data(), count);
  const int wanted = std::min(bubble_height, heif_image_handle_get_height(photo));
  const bool alpha = heif_image_handle_has_alpha_channel(photo) != 0;
  Handle best;
  for (const heif_item_id id : ids) {
    heif_image_handle* raw = nullptr;
    if (heif_image_handle_get_thumbnail(photo, id, &raw).code != heif_error_Ok) continue;
    Handle thumbnail(raw);
    if (heif_image_handle_get_height(thumbnail.get()) < wanted) continue;
    if (alpha && heif_image_handle_has_alpha_channel(thumbnail.get()) == 0) continue;
    // The smallest that serves.
    if (!best || heif_image_handle_get_height(thumbnail.get()) < heif_image_handle_get_height(best.get())) {
      best = std::move(thumbnail);
    }
  }
  return best;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> rgb_to_jpeg(const std::uint8_t* pixels, int stride, int width,
                                                                  int height, int quality, int components) {
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  JpegErrors errors;
  const bool encoded = encode_rgb(pixels, stride, width, height, quality, components, &buffer, &size, errors);
  std::unique_ptr<unsigned char, decltype(&std::free)> owned(buffer, &std::free);
  if (!encoded) return std::unexpected(std::string("Couldn't write the JPEG image: ") + errors.message);
  return std::vector<std::uint8_t>(buffer, buffer + size);
}

std::expected<Picture, std::string> heif_to_picture(std::span<const std::uint8_t> heif, int quality) {
  auto primary = open_primary(heif);
  if (!primary) return std::unexpected(primary.error());
  auto pixels = decode_image(primary->handle.get(), nullptr);
  if (!pixels) return std::unexpected(pixels.error());
  return encode_picture(*pixels, quality);
}

std::expected<Picture, ThumbnailFailure> heif_thumbnail(std::span<const std::uint8_t> heif, int side) {
  auto primary = open_primary(heif);
  if (!primary) return std::unexpected(ThumbnailFailure{.message = primary.error()});
  heif_image_handle* photo = primary->handle.get();
  const auto width = side_of(heif_image_handle_get_width(photo));
  const auto height = side_of(heif_image_handle_get_height(photo));
  if (width * height > thumbnail_max_pixels) {
    return std::unexpected(ThumbnailFailure{.refused = true, .message = picture_too_large(width, height)});
  }
  // A phone stores a small picture beside each photo: when it is large enough, no decode of the photo.
  if (const Handle thumbnail = drawable_thumbnail(photo)) {
    const auto small_width = side_of(heif_image_handle_get_width(thumbnail.get()));
    const auto small_height = side_of(heif_image_handle_get_height(thumbnail.get()));
    if (small_width * small_height > thumbnail_max_pixels) {
      return std::unexpected(
          ThumbnailFailure{.refused = true, .message = picture_too_large(small_width, small_height)});
    }
    // One larger than the bubble needs is no thumbnail either: the photo is reduced instead.
    if (std::max(small_width, small_height) <= 2 * static_cast<std::uint64_t>(side)) {
      if (auto pixels = decode_image(thumbnail.get(), photo)) {
        if (auto encoded = encode_picture(*pixels, thumbnail_quality)) return std::move(*encoded);
      }
    }
  }
  auto whole = decode_image(photo, nullptr);
  if (!whole) return std::unexpected(ThumbnailFailure{.message = whole.error()});
  const int longer = std::max(whole->width, whole->height);
  // Reducing would save the page little, and could halve it at best.
  if (longer <= side * 2) {
    auto encoded = encode_picture(*whole, heif_jpeg_quality);
    if (!encoded) return std::unexpected(ThumbnailFailure{.message = encoded.error()});
    return std::move(*encoded);
  }
  const auto scaled = [&](int length) {
    return static_cast<int>(
        std::max<std::int64_t>(1, (static_cast<std::int64_t>(length) * side + longer / 2) / longer));
  };
  auto encoded = encode_picture(reduced(*whole, scaled(whole->width), scaled(whole->height)), thumbnail_quality);
  if (!encoded) return std::unexpected(ThumbnailFailure{.message = encoded.error()});
  return std::move(*encoded);
}

}  // namespace vlm::messages
