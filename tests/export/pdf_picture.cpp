#include "pdf_picture.hpp"

#include <sstream>
#include <stdexcept>
#include <string>

#include "export_test_support.hpp"

namespace vlm::exporting::testing {

std::size_t GrayPicture::ink() const {
  std::size_t count = 0;
  for (const std::uint8_t pixel : pixels) count += pixel < 128 ? 1 : 0;
  return count;
}

std::size_t GrayPicture::pieces() const {
  std::vector<bool> seen(pixels.size(), false);
  std::size_t count = 0;
  std::vector<std::pair<int, int>> pending;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (!inked(x, y) || seen[static_cast<std::size_t>(y * width + x)]) continue;
      ++count;
      pending.emplace_back(x, y);
      seen[static_cast<std::size_t>(y * width + x)] = true;
      while (!pending.empty()) {
        const auto [px, py] = pending.back();
        pending.pop_back();
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            const int nx = px + dx;
            const int ny = py + dy;
            if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
            const auto at = static_cast<std::size_t>(ny * width + nx);
            if (seen[at] || !inked(nx, ny)) continue;
            seen[at] = true;
            pending.emplace_back(nx, ny);
          }
        }
      }
    }
  }
  return count;
}

std::pair<int, int> GrayPicture::ink_span() const {
  int first = -1;
  int last = -1;
  for (int x = 0; x < width; ++x) {
    for (int y = 0; y < height; ++y) {
      if (!inked(x, y)) continue;
      if (first < 0) first = x;
      last = x;
      break;
    }
  }
  return {first, last};
}

GrayPicture render_gray(const std::filesystem::path& pdf, int dpi, Region region, int page) {
  const auto output = run_tool({"pdftoppm", "-gray", "-r", std::to_string(dpi), "-f", std::to_string(page), "-l",
                                std::to_string(page), "-x", std::to_string(region.x), "-y", std::to_string(region.y),
                                "-W", std::to_string(region.width), "-H", std::to_string(region.height), pdf.string()});
  if (!output) throw std::runtime_error("pdftoppm cannot draw " + pdf.string());
  // A binary PGM: "P5", width, height, the largest value, one whitespace, the bytes.
  std::istringstream header(*output);
  std::string magic;
  GrayPicture picture;
  int largest = 0;
  header >> magic >> picture.width >> picture.height >> largest;
  if (magic != "P5" || largest != 255) throw std::runtime_error("pdftoppm gave no 8-bit grey picture");
  const auto start = static_cast<std::size_t>(header.tellg()) + 1;
  const auto size = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height);
  if (output->size() < start + size) throw std::runtime_error("pdftoppm's picture is cut short");
  picture.pixels.assign(output->begin() + static_cast<std::ptrdiff_t>(start),
                        output->begin() + static_cast<std::ptrdiff_t>(start + size));
  return picture;
}

}  // namespace vlm::exporting::testing
