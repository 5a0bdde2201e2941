#pragma once
// Shared by the generated table and its lookup so both sides agree on the symbols.

#include <cstddef>

#include "asset_table.hpp"

namespace vlm::assets::detail {

// Sorted by path, byte-wise; find_asset relies on it.
extern const EmbeddedAsset embedded_assets[];
extern const std::size_t embedded_asset_count;

}  // namespace vlm::assets::detail
