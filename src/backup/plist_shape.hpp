#pragma once
// A walk over a property list's bytes before libplist sees them: libplist recurses without a bound
// when it builds and frees a document, and copies a binary object once per reference, so a crafted
// file can exhaust the stack or the memory. The walk itself keeps its own stack. It also refuses
// what libplist builds but then aborts on when read: a dictionary key holding a NUL.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace vlm::backup {

struct PlistShapeLimits {
  std::size_t max_depth = 32;  // values within values, the root and a leaf included; real metadata nests under ten
  std::uint64_t max_nodes = 2'000'000;  // nodes of the document as built, shared objects counted per use
  // Bytes of the document as built: each node's cost plus its strings and data, shared objects
  // counted per use. Real metadata builds to a few MB; a 2 MB file that names one string two
  // million times would build to half a GB.
  std::uint64_t max_built_bytes = 128ull << 20;
  std::uint64_t node_cost = 128;  // libplist's node, value and list entry with their allocations, measured
};

// Checks an XML property list's element nesting and count, and the size it builds to.
std::expected<void, std::string> check_xml_plist_shape(std::span<const std::uint8_t> bytes,
                                                       const PlistShapeLimits& limits = {});

// Checks a binary property list's structure: bounds of its tables and references, no cycles, no
// dictionary key holding U+0000, and the nesting and size of the document it expands to.
std::expected<void, std::string> check_binary_plist_shape(std::span<const std::uint8_t> bytes,
                                                          const PlistShapeLimits& limits = {});

}  // namespace vlm::backup
