#pragma once
// Attachments as data URLs: typed by their first bytes, HEIF images converted to JPEG or, when
// transparent, PNG (by libheif, else ffmpeg) and CAF or AMR audio to MP3 by ffmpeg, and served as stored otherwise.
// Pictures also come reduced to the size a bubble draws them. No file above a fixed size is read.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "backup/open_backup.hpp"
#include "export/ffmpeg.hpp"
#include "util/runtime.hpp"

namespace vlm::messages {

// The MIME type its magic number gives a file's bytes.
std::string_view attachment_mime_type(std::span<const std::uint8_t> bytes);

// "data:<type from the bytes>;base64,<Base64 of all bytes>".
std::string bytes_to_data_url(std::span<const std::uint8_t> bytes);

// The brands of an "ftyp" box that mark a HEIF image.
bool is_heif(std::span<const std::uint8_t> bytes);
bool is_caf_or_amr(std::span<const std::uint8_t> bytes);

struct ConversionLimits {
  std::chrono::milliseconds image = exporting::image_time_limit;
  std::chrono::milliseconds audio = exporting::audio_time_limit;
};

// A phone's photos are a few MB, its largest (48-megapixel JPEG, panoramas) under 30; every file
// the page is given whole stays below this, and a larger one is refused before it is read.
inline constexpr std::uint64_t attachment_size_limit = std::uint64_t{32} << 20;

// The data URL of an attachment file given by the page: the path must lie in the backup folder or
// its work folder. The conversions run on the runtime's blocking pool; a failed conversion is not
// reported, the stored bytes are served instead. A file above attachment_size_limit is refused
// with a sentence that says so.
std::expected<std::string, std::string> attachment_data_url(const backup::OpenBackup& backup, std::string_view path,
                                                            util::Runtime& runtime, ConversionLimits limits = {});

// The picture as a bubble draws it: a JPEG or HEIF photo reduced (picture_thumbnail.hpp) on the
// blocking pool, upright, in sRGB and as PNG when transparent, refused past its pixel bound; anything else, and a
// picture that needs or allows no reduction, as attachment_data_url gives it. The same size limit holds.
std::expected<std::string, std::string> attachment_thumbnail_url(const backup::OpenBackup& backup,
                                                                 std::string_view path, util::Runtime& runtime,
                                                                 ConversionLimits limits = {});

}  // namespace vlm::messages
