// Link normalisation: a normalised link parses again to itself (a fixed point), with the same
// scheme, host and port; and a page's reference joined onto a link is normalised too.
#include <string>

#include "ai/link_preview_url.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm;
  const std::string_view text = fuzz::text_of(data, size);
  const auto split = text.find('\n');
  const std::string_view link_text = text.substr(0, split);
  if (const auto link = ai::parse_link_url(link_text)) {
    const auto again = ai::parse_link_url(link->text);
    VLM_FUZZ_CHECK(again.has_value());
    VLM_FUZZ_CHECK(again->text == link->text);
    VLM_FUZZ_CHECK(again->scheme == link->scheme && again->host == link->host && again->port == link->port);
  }
  if (split != std::string_view::npos) {
    const auto joined = ai::resolve_link_reference(link_text, text.substr(split + 1));
    if (joined) {
      const auto parsed = ai::parse_link_url(*joined);
      VLM_FUZZ_CHECK(parsed.has_value() && parsed->text == *joined);
    }
  }
  return 0;
}
