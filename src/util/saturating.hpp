#pragma once
// Sums of sizes that a crafted file declares: they stop at the largest value instead of wrapping
// round to a small one that would pass a bound.

#include <cstdint>
#include <limits>

namespace vlm::util {

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace vlm::util
