/*
 * Works on decoded 8-bit pixels in memory: turns them upright, converts their colours to sRGB,
 * shrinks them by averaging and encodes them as PNG or JPEG. Samples lie row after row without
 * padding, three or four to a pixel, and the offsets below rest on that. oriented and reduced
 * return a picture of their own, while icc_to_srgb and primaries_to_srgb write over the samples
 * they are given and answer whether they did. The functions share no state, so the caller sets the
 * order.
 */
#include "messages/picture_pixels.hpp"

#include <lcms2.h>
#include <libexif/exif-data.h>
#include <png.h>

#include <algorithm>
#include <memory>
#include <type_traits>

#include "messages/heif_jpeg.hpp"

namespace vlm::messages {

namespace {

// unique_ptr skips these for a null pointer, so a failed create needs no cleanup. Below, the
// context is declared before the profiles, curves and transforms made in it, and so is deleted
// after them.
struct CmsContextDelete {
  void operator()(cmsContext context) const { cmsDeleteContext(context); }
};
struct CmsProfileClose {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
struct CmsTransformDelete {
  void operator()(void* transform) const { cmsDeleteTransform(transform); }
};
struct CmsCurveFree {
  void operator()(cmsToneCurve* curve) const { cmsFreeToneCurve(curve); }
};
using CmsContext = std::unique_ptr<std::remove_pointer_t<cmsContext>, CmsContextDelete>;
using CmsProfile = std::unique_ptr<void, CmsProfileClose>;
using CmsTransform = std::unique_ptr<void, CmsTransformDelete>;
using CmsCurve = std::unique_ptr<cmsToneCurve, CmsCurveFree>;

// A context of its own for each conversion: Little CMS then shares nothing between threads.
bool convert_to_srgb(Pixels& pixels, cmsContext context, cmsHPROFILE source) {
  // Both pixel formats below describe RGB samples, so a CMYK or grey profile is turned down. Each
  // false return comes before the loop, which means false leaves the samples untouched.
  if (source == nullptr || cmsGetColorSpace(source) != cmsSigRgbData) return false;
  const CmsProfile srgb(cmsCreate_sRGBProfileTHR(context));
  if (!srgb) return false;
  const bool alpha = pixels.channels == 4;
  const cmsUInt32Number format = alpha ? TYPE_RGBA_8 : TYPE_RGB_8;
  // The flag has Little CMS carry the alpha channel over; only the three colours are converted.
  const CmsTransform transform(cmsCreateTransformTHR(context, source, format, srgb.get(), format, INTENT_PERCEPTUAL,
                                                     alpha ? cmsFLAGS_COPY_ALPHA : 0));
  if (!transform) return false;
  const std::size_t stride = static_cast<std::size_t>(pixels.width) * pixels.channels;
  for (int y = 0; y < pixels.height; ++y) {
    std::uint8_t* row = pixels.samples.data() + stride * static_cast<std::size_t>(y);
    // Little CMS converts in place when both sides have the same layout.
    cmsDoTransform(transform.get(), row, row, static_cast<cmsUInt32Number>(pixels.width));
  }
  return true;
}

}  // namespace

int exif_orientation(std::span<const std::uint8_t> app1) {
  if (app1.empty()) return 1;
  ExifData* data = exif_data_new_from_data(app1.data(), static_cast<unsigned int>(app1.size()));
  if (data == nullptr) return 1;
  int orientation = 1;
  // Format and size are checked first because exif_get_short reads two bytes without knowing how
  // many there are.
  if (ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
      entry != nullptr && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->size >= 2) {
    orientation = exif_get_short(entry->data, exif_data_get_byte_order(data));
  }
  // The entry belongs to data, so its value has to be read before this call.
  exif_data_unref(data);
  // A value outside 1 to 8 counts as 1, upright, the same answer as for a missing tag.
  return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

Pixels oriented(Pixels pixels, int orientation) {
  if (orientation <= 1 || orientation > 8) return pixels;
  const int width = pixels.width;
  const int height = pixels.height;
  const int channels = pixels.channels;
  // Orientations 5 to 8 exchange rows and columns: 4 by 3 becomes 3 by 4, with the number of
  // samples unchanged.
  const bool swapped = orientation >= 5;
  Pixels out{
      .width = swapped ? height : width, .height = swapped ? width : height, .channels = channels, .samples = {}};
  out.samples.resize(pixels.samples.size());
  // Goes through the output and fetches each pixel from its stored place, so every output pixel is
  // written exactly once.
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      // The stored pixel that lands at (x, y) once the picture is shown as its tag says.
      int sx = x;
      int sy = y;
      switch (orientation) {
        case 2:
          sx = width - 1 - x;
          break;
        case 3:
          sx = width - 1 - x, sy = height - 1 - y;
          break;
        case 4:
          sy = height - 1 - y;
          break;
        case 5:
          sx = y, sy = x;
          break;
        // A quarter turn clockwise: with 4 by 3 stored, output (0, 0) takes stored (0, 2), the
        // bottom left corner, and output (2, 0) takes stored (0, 0).
        case 6:
          sx = y, sy = height - 1 - x;
          break;
        case 7:
          sx = width - 1 - y, sy = height - 1 - x;
          break;
        case 8:
          sx = width - 1 - y, sy = x;
          break;
        default:
          break;
      }
      // The cast comes first so that the product is computed in size_t; as an int it could
      // overflow on a large picture.
      const auto from = (static_cast<std::size_t>(sy) * width + sx) * channels;
      const auto to = (static_cast<std::size_t>(y) * out.width + x) * channels;
      std::copy_n(pixels.samples.data() + from, channels, out.samples.data() + to);
    }
  }
  return out;
}

bool icc_to_srgb(Pixels& pixels, std::span<const std::uint8_t> icc) {
  if (icc.empty()) return false;
  const CmsContext context(cmsCreateContext(nullptr, nullptr));
  if (!context) return false;
  const CmsProfile source(
      cmsOpenProfileFromMemTHR(context.get(), icc.data(), static_cast<cmsUInt32Number>(icc.size())));
  // A profile that could not be opened arrives as null and is turned down there.
  return convert_to_srgb(pixels, context.get(), source.get());
}

bool primaries_to_srgb(Pixels& pixels, const Chromaticities& space, bool linear) {
  const CmsContext context(cmsCreateContext(nullptr, nullptr));
  if (!context) return false;
  // IEC 61966-2-1's curve: a power of 2.4 past a short straight piece near black.
  const cmsFloat64Number srgb_curve[] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  // Type 4 reads the five numbers as power, slope, offset, slope of the straight piece and its
  // upper end. So 0.5 becomes ((0.5 + 0.055) / 1.055) to the power 2.4, about 0.214, and 0.04
  // becomes 0.04 / 12.92, about 0.0031. Gamma 1.0 leaves samples that are already linear as they
  // are.
  const CmsCurve curve(linear ? cmsBuildGamma(context.get(), 1.0)
                              : cmsBuildParametricToneCurve(context.get(), 4, srgb_curve));
  if (!curve) return false;
  const cmsCIExyY white{space.white_x, space.white_y, 1.0};
  const cmsCIExyYTRIPLE primaries{
      {space.red_x, space.red_y, 1.0}, {space.green_x, space.green_y, 1.0}, {space.blue_x, space.blue_y, 1.0}};
  // The same curve stands for red, green and blue; the unique_ptr still owns it.
  cmsToneCurve* curves[3] = {curve.get(), curve.get(), curve.get()};
  const CmsProfile source(cmsCreateRGBProfileTHR(context.get(), &white, &primaries, curves));
  return convert_to_srgb(pixels, context.get(), source.get());
}

Pixels reduced(const Pixels& pixels, int width, int height) {
  // Both sides have to shrink: 400 by 300 asked for at 400 by 200 comes back as an unchanged copy,
  // as does a request with a zero or negative side.
  if (width <= 0 || height <= 0 || width >= pixels.width || height >= pixels.height) return pixels;
  const int channels = pixels.channels;
  const bool alpha = channels == 4;
  Pixels out{.width = width, .height = height, .channels = channels, .samples = {}};
  out.samples.resize(static_cast<std::size_t>(width) * height * channels);
  // Ten pixels brought down to four get edges at 0, 2, 5, 7 and 10. Each box starts where the last
  // one ended, so no stored pixel is left out or counted twice. The 64-bit product keeps large
  // sides from overflowing.
  const auto edge = [](int index, int from, int to) {
    return static_cast<int>(static_cast<std::int64_t>(index) * from / to);
  };
  for (int y = 0; y < height; ++y) {
    const int top = edge(y, pixels.height, height);
    const int bottom = std::max(top + 1, edge(y + 1, pixels.height, height));
    for (int x = 0; x < width; ++x) {
      const int left = edge(x, pixels.width, width);
      const int right = std::max(left + 1, edge(x + 1, pixels.width, width));
      std::uint64_t sums[4] = {};
      std::uint64_t weight = 0;
      for (int sy = top; sy < bottom; ++sy) {
        const std::uint8_t* p = pixels.samples.data() + (static_cast<std::size_t>(sy) * pixels.width + left) * channels;
        for (int sx = left; sx < right; ++sx, p += channels) {
          // Colours count by their alpha, so hidden colours do not bleed in: opaque red beside
          // fully transparent green gives red 255 at alpha 128, not a mix of both.
          const std::uint64_t a = alpha ? p[3] : 1;
          for (int c = 0; c < 3; ++c) sums[c] += p[c] * a;
          if (alpha) sums[3] += a;
          weight += a;
        }
      }
      const auto count = static_cast<std::uint64_t>(bottom - top) * (right - left);
      std::uint8_t* q = out.samples.data() + (static_cast<std::size_t>(y) * width + x) * channels;
      // Half the divisor is added to round to the nearest value. The weight is zero only when the
      // whole box is transparent; the pixel then becomes black with alpha 0 instead of dividing by
      // zero. Alpha itself is averaged over the number of pixels, not the weight.
      for (int c = 0; c < 3; ++c) q[c] = weight == 0 ? 0 : static_cast<std::uint8_t>((sums[c] + weight / 2) / weight);
      if (alpha) q[3] = static_cast<std::uint8_t>((sums[3] + count / 2) / count);
    }
  }
  return out;
}

bool has_transparency(const Pixels& pixels) {
  if (pixels.channels != 4) return false;
  for (std::size_t i = 3; i < pixels.samples.size(); i += 4) {
    // One sample below 255 settles it; a four-channel picture that is opaque throughout answers
    // false and can still become a JPEG.
    if (pixels.samples[i] != 255) return true;
  }
  return false;
}

std::expected<std::vector<std::uint8_t>, std::string> pixels_to_png(const Pixels& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(pixels.width);
  image.height = static_cast<png_uint_32>(pixels.height);
  image.format = pixels.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  const auto stride = static_cast<png_int_32>(pixels.width * pixels.channels);
  png_alloc_size_t size = 0;
  const auto failed = [&image] {
    std::string message = std::string("Couldn't write the PNG image: ") + image.message;
    png_image_free(&image);
    return std::unexpected(message);
  };
  // With no buffer, libpng only works out the size needed; the second call writes into a buffer of
  // that size and sets size to the bytes written.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.samples.data(), stride, nullptr)) return failed();
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.samples.data(), stride, nullptr)) {
    return failed();
  }
  bytes.resize(size);
  return bytes;
}

std::expected<Picture, std::string> encode_picture(const Pixels& pixels, int quality) {
  // JPEG has no alpha channel, so any transparency means PNG, where quality is not used.
  if (has_transparency(pixels)) {
    auto png = pixels_to_png(pixels);
    if (!png) return std::unexpected(png.error());
    return Picture{std::move(*png), "image/png"};
  }
  // Opaque pixels may still have four channels, so the row length and channel count go along with
  // them.
  auto jpeg = rgb_to_jpeg(pixels.samples.data(), pixels.width * pixels.channels, pixels.width, pixels.height, quality,
                          pixels.channels);
  if (!jpeg) return std::unexpected(jpeg.error());
  return Picture{std::move(*jpeg), "image/jpeg"};
}

}  // namespace vlm::messages
