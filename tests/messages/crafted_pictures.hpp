#pragma once
// Small picture files that declare huge work, written here byte by byte: JPEG headers with
// near-empty scans, PNG and GIF headers, and HEIF files whose grids repeat one real tile (taken
// from a real iPhone photo) as often as the declared size needs. Decoders read them as they read
// real files: every header is well formed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vlm::testing {

using PictureBytes = std::vector<std::uint8_t>;

struct JpegHeaderOptions {
  int components = 3;
  bool progressive = false;
  int scans = 1;
  bool adobe = false;  // an APP14 marker, as Adobe's writers put before CMYK
};
// SOI, tables, a frame header of that size and `scans` scan headers with no coded data after them
// (a decoder takes the missing data as zeros and still passes over every block), EOI.
PictureBytes jpeg_header_only(std::uint32_t width, std::uint32_t height, const JpegHeaderOptions& options = {});

// A PNG signature and IHDR of that size and nothing else.
PictureBytes png_header_only(std::uint32_t width, std::uint32_t height);
// A GIF whose one frame, at (left, top), reaches beyond its small logical screen.
PictureBytes gif_with_frame(std::uint16_t left, std::uint16_t top, std::uint16_t width, std::uint16_t height);

// One tile of a real HEIF photo: its decoder configuration (the whole hvcC box), its coded bytes
// and its size.
struct HeifTile {
  PictureBytes configuration;
  PictureBytes coded;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The first tile of the primary grid of a HEIF file (an iPhone photo is a grid of 512 by 512 tiles).
HeifTile first_grid_tile(const PictureBytes& heif);

struct HeifGridOptions {
  std::uint32_t columns = 1;
  std::uint32_t rows = 1;
  // The declared output size; 0: the tiles' own.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // A thumbnail beside the primary image, itself a grid of this many tiles a side (0: none).
  std::uint32_t thumbnail_tiles = 0;
  // Items past the grid and its tiles, each one more tile nobody references.
  std::uint32_t extra_items = 0;
};
// A HEIF whose primary image is a grid of the one tile, repeated (each tile item names the same
// bytes).
PictureBytes heif_grid(const HeifTile& tile, const HeifGridOptions& options);

// The size a JPEG's frame header gives, read here independently of the product's reader.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_frame_size(const PictureBytes& jpeg);

PictureBytes read_picture(const std::filesystem::path& path);

// The real pictures committed beside the tests (see tests/messages/pictures/README.md).
std::filesystem::path test_picture(const std::string& name);

}  // namespace vlm::testing
