#include "messages/heif_jpeg.hpp"

// jpeglib.h expects FILE and size_t to be declared already.
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <libheif/heif.h>

#include <csetjmp>
#include <cstdlib>
#include <memory>
#include <mutex>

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

// libjpeg reports a fatal error by calling error_exit, which by default ends the process.
struct JpegErrors {
  jpeg_error_mgr manager{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void jump_out(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// Only plain C objects live between setjmp and a longjmp back to it.
bool encode_rgb(const std::uint8_t* pixels, int stride, int width, int height, int quality, unsigned char** out,
                unsigned long* out_size, JpegErrors& errors) {
  jpeg_compress_struct info{};
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jump_out;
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

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> heif_to_jpeg(std::span<const std::uint8_t> heif, int quality) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { heif_init(nullptr); });

  std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
  if (!context) return std::unexpected("Couldn't decode the HEIF image: out of memory");
  if (auto read = heif_context_read_from_memory_without_copy(context.get(), heif.data(), heif.size(), nullptr);
      read.code != heif_error_Ok) {
    return std::unexpected(heif_failure(read));
  }
  heif_image_handle* raw_handle = nullptr;
  if (auto primary = heif_context_get_primary_image_handle(context.get(), &raw_handle); primary.code != heif_error_Ok) {
    return std::unexpected(heif_failure(primary));
  }
  std::unique_ptr<heif_image_handle, HandleRelease> handle(raw_handle);
  heif_image* raw_image = nullptr;
  if (auto decoded =
          heif_decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
      decoded.code != heif_error_Ok) {
    return std::unexpected(heif_failure(decoded));
  }
  std::unique_ptr<heif_image, ImageRelease> image(raw_image);
  const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  int stride = 0;
  const std::uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (!pixels || width <= 0 || height <= 0) return std::unexpected("Couldn't decode the HEIF image: no pixels");

  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  JpegErrors errors;
  const bool encoded = encode_rgb(pixels, stride, width, height, quality, &buffer, &size, errors);
  std::unique_ptr<unsigned char, decltype(&std::free)> owned(buffer, &std::free);
  if (!encoded) return std::unexpected(std::string("Couldn't write the JPEG image: ") + errors.message);
  return std::vector<std::uint8_t>(buffer, buffer + size);
}

}  // namespace vlm::messages
