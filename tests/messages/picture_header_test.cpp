// The checks made before any decoder runs: declared sizes, scans, colour models and HEIF counts,
// read from crafted headers and from a real iPhone photo.

#include <gtest/gtest.h>

#include "crafted_pictures.hpp"
#include "messages/picture_header.hpp"

namespace vlm::messages {
namespace {

namespace crafted = ::vlm::testing;

using ::vlm::testing::HeifGridOptions;
using ::vlm::testing::JpegHeaderOptions;
using ::vlm::testing::PictureBytes;

struct HeaderCase {
  const char* what;
  PictureBytes bytes;
  PictureFormat format;
  std::uint64_t width;
  std::uint64_t height;
  // The start of the refusal; empty: accepted.
  std::string refusal;
  bool cheap;
};

const crafted::HeifTile& real_tile() {
  static const auto tile = crafted::first_grid_tile(crafted::read_picture(crafted::test_picture("IMG_0967.HEIC")));
  return tile;
}

PictureBytes grid(std::uint32_t columns, std::uint32_t rows, HeifGridOptions options = {}) {
  options.columns = columns;
  options.rows = rows;
  return crafted::heif_grid(real_tile(), options);
}

TEST(PictureHeaders, DeclaredWorkIsReadBeforeAnyDecoder) {
  const std::string too_large = "This picture is too large to show here (";
  const std::string scans = "This picture has more than 40 scans";
  const std::string items = "This picture holds ";
  const std::vector<HeaderCase> cases = {
      // JPEG: the frame header, the scans counted through the file, the colour model.
      {"a baseline photo", crafted::jpeg_header_only(4032, 3024), PictureFormat::jpeg, 4032, 3024, "", true},
      {"48 megapixels, baseline", crafted::jpeg_header_only(8064, 6048), PictureFormat::jpeg, 8064, 6048, "", true},
      {"exactly 100 megapixels", crafted::jpeg_header_only(10000, 10000), PictureFormat::jpeg, 10000, 10000, "", true},
      {"one column past", crafted::jpeg_header_only(10001, 10000), PictureFormat::jpeg, 10001, 10000, too_large, false},
      {"progressive 10000², 199 scans", crafted::jpeg_header_only(10000, 10000, {.progressive = true, .scans = 199}),
       PictureFormat::jpeg, 10000, 10000, scans, false},
      {"864², 50,000 scans", crafted::jpeg_header_only(864, 864, {.progressive = true, .scans = 50'000}),
       PictureFormat::jpeg, 864, 864, scans, false},
      {"40 scans are within the bound but costly at 11000×9000",
       crafted::jpeg_header_only(11000, 9000, {.progressive = true, .scans = 40}), PictureFormat::jpeg, 11000, 9000, "",
       false},
      {"ten scans of a phone photo are cheap",
       crafted::jpeg_header_only(4032, 3024, {.progressive = true, .scans = 10}), PictureFormat::jpeg, 4032, 3024, "",
       true},
      {"CMYK 9000², never as stored", crafted::jpeg_header_only(9000, 9000, {.components = 4, .adobe = true}),
       PictureFormat::jpeg, 9000, 9000, "", false},
      // The decoders refuse it as they read its header: nothing to decode.
      {"a height left to a DNL marker", crafted::jpeg_header_only(4032, 0), PictureFormat::jpeg, 4032, 0, "", true},
      // PNG and GIF: the header, and every frame of a GIF.
      {"PNG 20000²", crafted::png_header_only(20000, 20000), PictureFormat::png, 20000, 20000, too_large, false},
      {"PNG 4000²", crafted::png_header_only(4000, 4000), PictureFormat::png, 4000, 4000, "", true},
      {"a GIF frame far beyond its 16² screen", crafted::gif_with_frame(60000, 0, 60000, 60000), PictureFormat::gif,
       120000, 60000, too_large, false},
      {"a GIF frame on its screen", crafted::gif_with_frame(0, 0, 16, 16), PictureFormat::gif, 16, 16, "", true},
      // HEIF: every item's declared size, the item and reference counts.
      {"a 16384² grid", grid(32, 32, {.width = 16384, .height = 16384}), PictureFormat::heif, 16384, 16384, too_large,
       false},
      {"a 48-megapixel grid of 192 tiles", grid(16, 12), PictureFormat::heif, 8192, 6144, "", false},
      {"a small photo whose thumbnail is a 9728² grid", grid(1, 1, {.thumbnail_tiles = 19}), PictureFormat::heif, 9728,
       9728, "", false},
      {"19,000 items", grid(1, 1, {.extra_items = 19'000}), PictureFormat::heif, 512, 512, items, false},
      {"1,000 items and references are a phone's own bounds", grid(1, 1, {.extra_items = 998}), PictureFormat::heif,
       512, 512, "", false},
      {"a grid of 2,500 references", grid(50, 50, {.width = 9000, .height = 9000}), PictureFormat::heif, 9000, 9000,
       items, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const auto header = read_picture_header(test.bytes);
    EXPECT_EQ(header.format, test.format);
    EXPECT_EQ(header.width, test.width);
    EXPECT_EQ(header.height, test.height);
    const auto refusal = picture_refusal(header);
    if (test.refusal.empty()) {
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      ASSERT_TRUE(refusal);
      EXPECT_TRUE(refusal->starts_with(test.refusal)) << *refusal;
      EXPECT_TRUE(refusal->ends_with("Save it to open it.")) << *refusal;
    }
    EXPECT_EQ(cheap_to_show_as_stored(header), test.cheap);
  }
}

TEST(PictureHeaders, TruncatedAndForeignFilesNeverPassUnsized) {
  // Every prefix of a real photo: read without a fault, and no size is ever invented.
  const auto photo = crafted::read_picture(crafted::test_picture("IMG_0967.HEIC"));
  const auto whole = read_picture_header(photo);
  for (std::size_t length : {0, 11, 12, 24, 100, 1000, 3000}) {
    const PictureBytes prefix(photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(length));
    const auto header = read_picture_header(prefix);
    EXPECT_LE(header.pixels(), whole.pixels()) << length;
    if (header.format == PictureFormat::heif && !header.sized) {
      EXPECT_TRUE(picture_refusal(header)) << length;
    }
  }
  // A video's ftyp is no picture: nothing to refuse.
  PictureBytes video = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0};
  EXPECT_EQ(read_picture_header(video).format, PictureFormat::other);
  EXPECT_FALSE(picture_refusal(read_picture_header(video)));
}

TEST(PictureHeaders, ARealIphonePhotoIsWithinEveryBound) {
  const auto header = read_picture_header(crafted::read_picture(crafted::test_picture("IMG_0967.HEIC")));
  EXPECT_EQ(header.format, PictureFormat::heif);
  // As stored, before the rotation the phone recorded.
  EXPECT_EQ(header.width, 4032u);
  EXPECT_EQ(header.height, 3024u);
  // 48 tiles, the grid, the thumbnail, Exif and the rest: what the phone wrote, far inside the bounds.
  EXPECT_EQ(header.items, 53u);
  EXPECT_GE(header.references, 49u);
  EXPECT_LE(header.references * 10, heif_max_references);
  EXPECT_FALSE(picture_refusal(header));
  EXPECT_FALSE(cheap_to_show_as_stored(header));
}

}  // namespace
}  // namespace vlm::messages
