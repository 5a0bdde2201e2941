#pragma once
// A page of a PDF as poppler's pdftoppm draws it, in shades of grey: how much ink a region holds
// and in how many separate pieces.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace vlm::exporting::testing {

struct Region {
  int x = 0;  // pixels from the top left corner at the rendering's resolution
  int y = 0;
  int width = 0;
  int height = 0;
};

struct GrayPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // row by row, 0 black, 255 white

  bool inked(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)] < 128; }
  std::size_t ink() const;
  // Pieces of ink touching each other, diagonals included.
  std::size_t pieces() const;
  // The leftmost and rightmost inked columns; -1 when nothing is inked.
  std::pair<int, int> ink_span() const;
};

// The first page of `pdf`, at `dpi`, cut to `region`.
GrayPicture render_gray(const std::filesystem::path& pdf, int dpi, Region region, int page = 1);

}  // namespace vlm::exporting::testing
