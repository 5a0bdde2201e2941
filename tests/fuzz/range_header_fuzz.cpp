// The asset server's Range header: a part it answers lies inside the file, first before last.
#include <cstring>

#include "fuzz_check.hpp"
#include "host/range_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vlm::host::RangeRequest;
  if (size < 8) return 0;
  std::uint64_t total = 0;
  std::memcpy(&total, data, sizeof total);
  // Small files as often as huge ones.
  if ((total & 1) != 0) total >>= 40;
  const auto range = vlm::host::parse_range_header(vlm::fuzz::text_of(data + 8, size - 8), total);
  if (range.kind == RangeRequest::Kind::part) {
    VLM_FUZZ_CHECK(range.first <= range.last);
    VLM_FUZZ_CHECK(range.last < total);
  }
  if (total == 0) VLM_FUZZ_CHECK(range.kind != RangeRequest::Kind::part);
  return 0;
}
