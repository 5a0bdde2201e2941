// The readers of a message's property-list columns: the summary parts (edited, unsent) of
// message_summary_info and the app payload of payload_data, on the same bytes. Neither may crash,
// a payload's texts are never blank, and a summary's unsent parts are all or some, never both.
#include "fuzz_check.hpp"
#include "messages/message_kinds.hpp"
#include "messages/payload.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm;
  const auto bytes = fuzz::bytes_of(data, size);
  const auto parts = messages::summary_parts(bytes);
  VLM_FUZZ_CHECK(!(parts.all_unsent && parts.some_unsent));
  const auto payload = messages::read_app_payload(bytes);
  for (const auto* text : {&payload.name, &payload.text, &payload.caption, &payload.subcaption}) {
    if (*text) VLM_FUZZ_CHECK(!util::trim(**text).empty() && **text != "$null");
  }
  return 0;
}
