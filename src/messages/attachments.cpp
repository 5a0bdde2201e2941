#include "messages/attachments.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "messages/picture_handover.hpp"
#include "messages/picture_thumbnail.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/os_error.hpp"

namespace vlm::messages {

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
    return runtime.run_blocking([conversion = std::move(conversion)]() -> std::optional<std::vector<std::uint8_t>> {
      auto converted = conversion();
      if (converted) return std::move(*converted);
      return std::nullopt;
    });
  } catch (...) {
  }
  return std::nullopt;
}

// A picture job on the blocking pool, where it waits for the worker; the pool's own failure is
// the picture not shown.
template <typename Job>
std::expected<std::string, std::string> picture_url(util::Runtime& runtime, Job job) {
  try {
    auto picture = runtime.run_blocking(std::move(job));
    if (!picture) return std::unexpected(std::move(picture.error()));
    return bytes_to_data_url(*picture);
  } catch (...) {
  }
  return std::unexpected(std::string(picture_not_shown));
}

std::string size_text(std::uint64_t bytes) {
  constexpr double mib = 1 << 20;
  if (bytes >= (std::uint64_t{1} << 30)) return fmt::format("{:.1f} GB", static_cast<double>(bytes) / (mib * 1024));
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / mib);
}

// The file whole, unless it is larger than the page is given: a file another user planted (a
// sparse gigabyte takes a few KiB of disk) must not be read into memory, nor its Base64 made.
std::expected<std::string, std::string> read_bounded(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected("Unable to read attachment: " + util::os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(info.st_size > 0 ? info.st_size : 0);
  if (size > attachment_size_limit) {
    return std::unexpected(
        fmt::format("This attachment is too large to show here ({}; files up to {} are shown). Save it to open it.",
                    size_text(size), fmt::format("{} MB", attachment_size_limit >> 20)));
  }
  // And a file that grows after that look is cut short all the same.
  auto stored = util::read_open_file(fd, attachment_size_limit);
  if (!stored) return std::unexpected("Unable to read attachment: " + stored.error());
  return stored;
}

// The attachment opened once, beneath its folder, and its bytes read from that descriptor.
struct ReadAttachment {
  backup::OpenedAttachment file;
  std::string bytes;
};

std::expected<ReadAttachment, std::string> read_attachment_file(const backup::OpenBackup& backup,
                                                                std::string_view path) {
  auto opened = backup::open_attachment_file(backup, path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto stored = read_bounded(opened->fd.get());
  if (!stored) return std::unexpected(std::move(stored.error()));
  return ReadAttachment{std::move(*opened), std::move(*stored)};
}

// The file as the page gets it when nothing smaller is made: a picture as viewable_picture gives
// it, CAF and AMR converted to MP3, anything else (and a failed audio conversion) as stored.
std::expected<std::string, std::string> stored_data_url(int input, const std::string& stored, util::Runtime& runtime,
                                                        const ConversionLimits& limits) {
  const auto bytes = as_bytes(stored);
  // Each call converts afresh; nothing converted is kept.
  if (const auto header = read_picture_header(bytes); header.format != PictureFormat::other) {
    return picture_url(runtime,
                       [bytes, header, picture = limits.picture] { return viewable_picture(bytes, header, picture); });
  }
  if (is_caf_or_amr(bytes)) {
    // ffmpeg reads the descriptor already read here, not the path: the file it converts is the one checked.
    if (auto mp3 = convert(runtime, [input, limits] { return exporting::ffmpeg_audio_to_mp3(input, limits.audio); })) {
      return data_url_of("audio/mpeg", *mp3);
    }
  }
  return util::data_url(attachment_mime_type(bytes), stored);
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
  auto read = read_attachment_file(backup, path);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::string& stored = read->bytes;
  return stored_data_url(read->file.fd.get(), stored, runtime, limits);
}

std::expected<std::vector<std::uint8_t>, std::string> attachment_thumbnail_picture(const backup::OpenBackup& backup,
                                                                                   std::string_view path,
                                                                                   util::Runtime& runtime,
                                                                                   ConversionLimits limits) {
  auto read = read_attachment_file(backup, path);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::string& stored = read->bytes;
  const auto bytes = as_bytes(stored);
  const auto header = read_picture_header(bytes);
  if (header.format == PictureFormat::other) return std::unexpected(std::string(picture_not_shown));
  const bool reduce = header.format == PictureFormat::jpeg || header.format == PictureFormat::heif;
  try {
    return runtime.run_blocking(
        [bytes, header, reduce, picture = limits.picture]() -> std::expected<std::vector<std::uint8_t>, std::string> {
          if (reduce) return reduced_picture(bytes, header, thumbnail_side, picture);
          return viewable_picture(bytes, header, picture);
        });
  } catch (...) {
  }
  return std::unexpected(std::string(picture_not_shown));
}

std::expected<std::string, std::string> attachment_thumbnail_url(const backup::OpenBackup& backup,
                                                                 std::string_view path, util::Runtime& runtime,
                                                                 ConversionLimits limits) {
  auto read = read_attachment_file(backup, path);
  if (!read) return std::unexpected(std::move(read.error()));
  const std::string& stored = read->bytes;
  const auto bytes = as_bytes(stored);
  if (const auto header = read_picture_header(bytes);
      header.format == PictureFormat::jpeg || header.format == PictureFormat::heif) {
    return picture_url(runtime, [bytes, header, picture = limits.picture] {
      return reduced_picture(bytes, header, thumbnail_side, picture);
    });
  }
  return stored_data_url(read->file.fd.get(), stored, runtime, limits);
}

}  // namespace vlm::messages
