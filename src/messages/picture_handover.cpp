/*
 * Decides from a picture's declared header whether its stored bytes are handed on, the picture
 * worker makes a copy, or an error sentence is returned. reduced_picture and viewable_picture keep
 * the same order: refusal first, stored bytes next, then the worker, for JPEG and HEIF alone. What
 * the worker returns has its own header read and measured before it is passed on.
 * preview_picture_url compares the named type with the bytes, then goes through reduced_picture
 * and wraps the result as a data URL.
 */
#include "messages/picture_handover.hpp"

#include <algorithm>

#include "util/base64.hpp"

namespace vlm::messages {

namespace {

using Kind = PictureWorkerAnswer::Kind;

std::uint64_t longer_side(const PictureHeader& header) { return std::max(header.width, header.height); }

// What the worker made is read as untrusted as well: a worker gone wrong hands over nothing.
bool within(const std::vector<std::uint8_t>& picture, std::uint64_t max_longer_side) {
  // The answer's own header is read here, not the input's, so a HEIF or GIF coming back from the
  // worker ends as an error.
  const auto header = read_picture_header(picture);
  return (header.format == PictureFormat::jpeg || header.format == PictureFormat::png) &&
         cheap_to_show_as_stored(header) && longer_side(header) <= max_longer_side;
}

std::expected<std::vector<std::uint8_t>, std::string> from_worker(PictureJob job, int side,
                                                                  std::span<const std::uint8_t> bytes,
                                                                  std::uint64_t max_longer_side,
                                                                  const PictureWorkerLimits& limits) {
  auto answer = run_picture_worker(job, side, bytes, limits);
  if (answer.kind == Kind::picture && within(answer.picture, max_longer_side)) return std::move(answer.picture);
  // Only a refusal brings the worker's own sentence to the caller; a picture that fails the check
  // above and the other kinds of answer get the general one.
  if (answer.kind == Kind::refused) return std::unexpected(std::move(answer.message));
  return std::unexpected(std::string(picture_not_shown));
}

std::vector<std::uint8_t> stored(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> reduced_picture(std::span<const std::uint8_t> bytes,
                                                                      const PictureHeader& header, int side,
                                                                      const PictureWorkerLimits& limits) {
  if (auto refusal = picture_refusal(header)) return std::unexpected(std::move(*refusal));
  // One bound for both ways out: with a side of 336, a cheap JPEG of 672 by 500 is returned as
  // stored, while one of 673 by 500 goes to the worker and must come back with no side over 672.
  const auto most = 2 * static_cast<std::uint64_t>(side);
  // Reducing would save the page little, and could halve it at best.
  if (header.format != PictureFormat::heif && longer_side(header) <= most && cheap_to_show_as_stored(header)) {
    return stored(bytes);
  }
  // A PNG, GIF or WebP over the bound stops here, and so does an unknown format, which never
  // counts as cheap.
  if (header.format != PictureFormat::jpeg && header.format != PictureFormat::heif) {
    return std::unexpected(std::string(picture_not_shown));
  }
  return from_worker(PictureJob::thumbnail, side, bytes, most, limits);
}

std::expected<std::vector<std::uint8_t>, std::string> viewable_picture(std::span<const std::uint8_t> bytes,
                                                                       const PictureHeader& header,
                                                                       const PictureWorkerLimits& limits) {
  if (auto refusal = picture_refusal(header)) return std::unexpected(std::move(*refusal));
  // No side limit applies: a PNG of 9000 by 6000, 54 million pixels, passes as stored, while even
  // a small JPEG with four colour components goes to the worker.
  if (cheap_to_show_as_stored(header)) return stored(bytes);
  if (header.format != PictureFormat::jpeg && header.format != PictureFormat::heif) {
    return std::unexpected(std::string(picture_not_shown));
  }
  // Never larger than what the checks let through.
  return from_worker(PictureJob::display, 0, bytes, std::max(header.width, header.height), limits);
}

std::optional<std::string> preview_picture_url(std::string_view mime, std::span<const std::uint8_t> bytes,
                                               const PictureWorkerLimits& limits) {
  const auto header = read_picture_header(bytes);
  // The type the server named must be what the bytes are; a HEIF is none of the card's types.
  const bool matches = (mime == "image/jpeg" && header.format == PictureFormat::jpeg) ||
                       (mime == "image/png" && header.format == PictureFormat::png) ||
                       (mime == "image/gif" && header.format == PictureFormat::gif) ||
                       (mime == "image/webp" && header.format == PictureFormat::webp);
  if (!matches) return std::nullopt;
  auto picture = reduced_picture(bytes, header, preview_picture_side, limits);
  // The sentence is dropped: the caller learns only that there is no picture.
  if (!picture) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(picture->data()), picture->size());
  // Only a JPEG is ever reduced, into a JPEG; the others pass as stored.
  return util::data_url(mime, text);
}

}  // namespace vlm::messages
