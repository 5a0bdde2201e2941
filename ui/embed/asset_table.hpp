#pragma once
// The built page compiled into the executable: every file of the page build, Brotli-compressed,
// in a table generated at build time by tools/embed-assets.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vlm::assets {

struct EmbeddedAsset {
  std::string_view path;          // relative to the page root, no leading "/": "assets/main-x.js"
  std::string_view content_type;  // from the file name's extension
  const unsigned char* data;      // the Brotli-compressed bytes
  std::size_t size;               // compressed size
  std::size_t raw_size;           // size once decompressed
};

// The asset stored under exactly `path`, or nullptr.
const EmbeddedAsset* find_asset(std::string_view path);

// Every asset, ordered by path.
std::span<const EmbeddedAsset> all_assets();

// The plain bytes of `asset`.
std::expected<std::string, std::string> decompress(const EmbeddedAsset& asset);

}  // namespace vlm::assets
