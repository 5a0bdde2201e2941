// Link-preview metadata from a page's text: never crashes (the expressions run in linear time),
// every field it gives is valid UTF-8 for valid input, and an image it resolves is a link that
// parses.
#include <string>

#include "ai/link_preview_metadata.hpp"
#include "ai/link_preview_url.hpp"
#include "fuzz_check.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm;
  const std::string page = util::utf8_lossy(fuzz::text_of(data, size));
  const auto preview = ai::extract_link_preview(page, "https://example.com/articles/page.html");
  for (const auto* field : {&preview.title, &preview.description, &preview.image_url, &preview.site_name}) {
    if (*field) VLM_FUZZ_CHECK(util::is_valid_utf8(**field));
  }
  if (preview.image_url) VLM_FUZZ_CHECK(ai::parse_link_url(*preview.image_url).has_value());
  (void)ai::to_json(preview).dump();
  return 0;
}
