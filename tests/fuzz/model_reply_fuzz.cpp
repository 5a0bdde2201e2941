// The model service's streamed reply, cut into chunks where the input says: the reader ends with
// an outcome, keeps to its limits, and a reply it accepts is valid UTF-8 and not empty.
#include <atomic>
#include <memory>
#include <string>

#include "ai/model_reply.hpp"
#include "fuzz_check.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm::ai;
  if (size < 2) return 0;
  const bool anthropic = (data[0] & 1) != 0;
  const std::size_t chunk = 1 + data[1];
  const std::string_view body = vlm::fuzz::text_of(data + 2, size - 2);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(7);
  const GenerationCounter shared = counter;
  ModelClientLimits limits;
  limits.max_line_bytes = 512;
  limits.max_reply_bytes = 1024;
  limits.max_stream_bytes = 4096;
  std::size_t delivered = 0;
  const std::function<void(std::string_view)> on_delta = [&](std::string_view piece) { delivered += piece.size(); };
  ReplyReader reader(anthropic, shared, 7, on_delta, limits);
  bool reading = true;
  for (std::size_t at = 0; reading && at < body.size(); at += chunk) reading = reader.take(body.substr(at, chunk));
  if (reading) reader.finish();
  VLM_FUZZ_CHECK(reader.ended());
  VLM_FUZZ_CHECK(delivered <= limits.max_reply_bytes);
  const auto outcome = std::move(reader).outcome();
  if (outcome) {
    VLM_FUZZ_CHECK(!outcome->empty() && outcome->size() == delivered);
    VLM_FUZZ_CHECK(vlm::util::is_valid_utf8(*outcome));
  }
  return 0;
}
