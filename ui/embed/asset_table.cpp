/*
 * Finds a page file by its exact path in the sorted generated table and unpacks it on request.
 * Lookups return pointers into that static table, while each decompression builds a new string.
 */
#include "asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>

#include "embedded_table.hpp"

namespace vlm::assets {

std::span<const EmbeddedAsset> all_assets() { return {detail::embedded_assets, detail::embedded_asset_count}; }

const EmbeddedAsset* find_asset(std::string_view path) {
  const auto table = all_assets();
  const auto found =
      std::lower_bound(table.begin(), table.end(), path,
                       [](const EmbeddedAsset& asset, std::string_view wanted) { return asset.path < wanted; });
  // The search yields the first path not below the wanted one, so "index" can land on
  // "index.html"; comparing for equality turns that into a miss.
  if (found == table.end() || found->path != path) return nullptr;
  return &*found;
}

std::expected<std::string, std::string> decompress(const EmbeddedAsset& asset) {
  std::string plain(asset.raw_size, '\0');
  std::size_t decoded_size = plain.size();
  const auto result =
      BrotliDecoderDecompress(asset.size, asset.data, &decoded_size, reinterpret_cast<std::uint8_t*>(plain.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.raw_size) {
    return std::unexpected("embedded asset " + std::string(asset.path) + " could not be decompressed");
  }
  return plain;
}

}  // namespace vlm::assets
