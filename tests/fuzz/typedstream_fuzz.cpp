// The rich-body reader: never crashes, and whatever text it gives is valid UTF-8.
#include "fuzz_check.hpp"
#include "messages/typedstream.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto blob = vlm::fuzz::bytes_of(data, size);
  if (const auto text = vlm::messages::attributed_body_text(blob)) VLM_FUZZ_CHECK(vlm::util::is_valid_utf8(*text));
  if (const auto text = vlm::messages::attributed_body_text_by_search(blob)) {
    VLM_FUZZ_CHECK(vlm::util::is_valid_utf8(*text));
  }
  return 0;
}
