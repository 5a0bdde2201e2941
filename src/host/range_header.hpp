#pragma once
// The Range header of the asset server's requests, read apart from the server so that it is
// tested and fuzzed without the toolkit.

#include <cstdint>
#include <string_view>

namespace vlm::host {

// What a Range header asks of a file of `total` bytes: the first range only, its end clamped to
// the file; a header that cannot be read is ignored (the whole file), as HTTP allows.
struct RangeRequest {
  enum class Kind { whole, part, unsatisfiable };
  Kind kind = Kind::whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};
RangeRequest parse_range_header(std::string_view header, std::uint64_t total);

}  // namespace vlm::host
