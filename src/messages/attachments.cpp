#include "messages/attachments.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "messages/heif_jpeg.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"

namespace vlm::messages {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 7> heif_brands = {"mif1", "heic", "heim", "heis", "heix", "hevc", "hevx"};

std::string_view slice(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t length) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()) + from, length);
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && slice(bytes, 0, prefix.size()) == prefix;
}

bool has_ftyp(std::span<const std::uint8_t> bytes) { return bytes.size() >= 12 && slice(bytes, 4, 4) == "ftyp"; }

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string data_url_of(std::string_view mime, std::span<const std::uint8_t> bytes) {
  return util::data_url(mime, slice(bytes, 0, bytes.size()));
}

// Runs a conversion on the blocking pool; any failure there, the task's own included, is none.
template <typename Conversion>
std::optional<std::vector<std::uint8_t>> convert(util::Runtime& runtime, Conversion conversion) {
  try {
    auto converted = runtime.run_blocking(std::move(conversion));
    if (converted) return std::move(*converted);
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace

bool is_heif(std::span<const std::uint8_t> bytes) {
  if (!has_ftyp(bytes)) return false;
  const auto brand = slice(bytes, 8, 4);
  return std::find(heif_brands.begin(), heif_brands.end(), brand) != heif_brands.end();
}

bool is_caf_or_amr(std::span<const std::uint8_t> bytes) {
  return starts_with(bytes, "caff") || starts_with(bytes, "#!AMR");
}

std::string_view attachment_mime_type(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 3) return "application/octet-stream";
  if (starts_with(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.size() == 3) return "application/octet-stream";
  if (starts_with(bytes, "\x89PNG")) return "image/png";
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return "image/gif";
  if (has_ftyp(bytes)) {
    if (slice(bytes, 8, 4) == "M4A ") return "audio/mp4";
    if (is_heif(bytes)) return "image/heic";
    return "video/mp4";
  }
  if (starts_with(bytes, "caff")) return "audio/x-caf";
  if (starts_with(bytes, "#!AMR")) return "audio/amr";
  return "application/octet-stream";
}

std::string bytes_to_data_url(std::span<const std::uint8_t> bytes) {
  return data_url_of(attachment_mime_type(bytes), bytes);
}

std::expected<std::string, std::string> attachment_data_url(const backup::OpenBackup& backup, std::string_view path,
                                                            util::Runtime& runtime, ConversionLimits limits) {
  auto resolved = backup::resolve_attachment_path(backup, path);
  if (!resolved) return std::unexpected(resolved.error());
  auto stored = util::read_file(*resolved);
  if (!stored) return std::unexpected("Unable to read attachment: " + stored.error());
  const auto bytes = as_bytes(*stored);

  // Each call converts afresh; nothing converted is kept.
  if (is_heif(bytes)) {
    const fs::path input = *resolved;
    // An ffmpeg without a HEIF decoder is common; libheif decodes the photo in process instead.
    if (auto jpeg = convert(runtime, [input, limits, bytes] {
          auto converted = exporting::ffmpeg_image_to_jpeg(input, limits.image);
          return converted ? converted : heif_to_jpeg(bytes);
        })) {
      return data_url_of("image/jpeg", *jpeg);
    }
  } else if (is_caf_or_amr(bytes)) {
    const fs::path input = *resolved;
    if (auto mp3 = convert(runtime, [input, limits] { return exporting::ffmpeg_audio_to_mp3(input, limits.audio); })) {
      return data_url_of("audio/mpeg", *mp3);
    }
  }
  return util::data_url(attachment_mime_type(bytes), *stored);
}

}  // namespace vlm::messages
