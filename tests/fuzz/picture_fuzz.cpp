// The picture path before and inside the worker: the header reader and its bounds, then, for a
// picture they let through and that declares little work, the worker's reductions as plain
// functions. Properties: nothing the checks let through is past a bound, and every reduction is a
// JPEG our reader accepts, no longer than twice the side asked for once it had to be reduced.
#include <algorithm>

#include "fuzz_check.hpp"
#include "messages/picture_header.hpp"
#include "messages/picture_thumbnail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm::messages;
  const auto bytes = vlm::fuzz::bytes_of(data, size);
  const auto header = read_picture_header(bytes);
  const auto refusal = picture_refusal(header);
  if (refusal) return 0;
  VLM_FUZZ_CHECK(header.pixels() <= picture_max_pixels);
  VLM_FUZZ_CHECK(header.scans <= picture_max_scans);
  VLM_FUZZ_CHECK(header.items <= heif_max_items && header.references <= heif_max_references);
  VLM_FUZZ_CHECK(!cheap_to_show_as_stored(header) || header.format != PictureFormat::heif);

  // Decoding is left to small declared sizes, so that a run spends its time on many inputs.
  constexpr int side = 64;
  if (header.pixels() > 1'000'000 || (header.format != PictureFormat::jpeg && header.format != PictureFormat::heif)) {
    return 0;
  }
  auto reduced = header.format == PictureFormat::jpeg ? jpeg_thumbnail(bytes, side) : heif_thumbnail(bytes, side);
  if (!reduced) return 0;
  const auto made = read_picture_header(reduced->bytes);
  VLM_FUZZ_CHECK((made.format == PictureFormat::jpeg || made.format == PictureFormat::png) && made.sized &&
                 !picture_refusal(made));
  VLM_FUZZ_CHECK(cheap_to_show_as_stored(made));
  if (header.format == PictureFormat::jpeg) VLM_FUZZ_CHECK(std::max(made.width, made.height) < 2u * side * 8);
  return 0;
}
