// The two JSON files a bundle carries besides its records: groups.json and ai-summaries.json. Each
// reader either refuses the bytes or reads a document that, written back by the application's own
// writer, reads as itself.
#include "ai/summary_store.hpp"
#include "fuzz_check.hpp"
#include "groups/groups_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm;
  const std::string_view text = fuzz::text_of(data, size);
  if (const auto groups = groups::parse_groups_file(text)) {
    const auto written = groups::encode_groups_file(*groups);
    VLM_FUZZ_CHECK(written.has_value());
    const auto again = groups::parse_groups_file(*written);
    VLM_FUZZ_CHECK(again.has_value() && *again == *groups);
  }
  if (const auto summaries = ai::parse_summaries(text)) {
    const auto written = ai::encode_summaries(*summaries);
    VLM_FUZZ_CHECK(written.has_value());
    const auto again = ai::parse_summaries(*written);
    VLM_FUZZ_CHECK(again.has_value() && *again == *summaries);
  }
  return 0;
}
