// The text helpers: repair gives valid UTF-8 and leaves valid text as it is; trimming gives a
// part of its input, and trimming twice changes nothing; lower-casing keeps the length.
#include <string>

#include "fuzz_check.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm::util;
  const std::string_view bytes = vlm::fuzz::text_of(data, size);
  const std::string repaired = utf8_lossy(bytes);
  VLM_FUZZ_CHECK(is_valid_utf8(repaired));
  if (is_valid_utf8(bytes)) VLM_FUZZ_CHECK(repaired == bytes);
  VLM_FUZZ_CHECK(utf8_lossy(repaired) == repaired);

  const std::string_view trimmed = trim(bytes);
  VLM_FUZZ_CHECK(trimmed.empty() ||
                 (trimmed.data() >= bytes.data() && trimmed.data() + trimmed.size() <= bytes.data() + bytes.size()));
  VLM_FUZZ_CHECK(trim(trimmed) == trimmed);
  if (is_valid_utf8(bytes)) VLM_FUZZ_CHECK(is_valid_utf8(trimmed));

  const std::string lowered = ascii_lowercase(bytes);
  VLM_FUZZ_CHECK(lowered.size() == bytes.size());
  VLM_FUZZ_CHECK(ascii_lowercase(lowered) == lowered);
  return 0;
}
