#pragma once
// Attachments as data URLs: typed by their first bytes, HEIF images converted to JPEG (by ffmpeg,
// else libheif) and CAF or AMR audio to MP3 by ffmpeg, and served as stored otherwise.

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

// The data URL of an attachment file given by the page: the path must lie in the backup folder or
// its work folder. The conversions run on the runtime's blocking pool; a failed conversion is not
// reported, the stored bytes are served instead.
std::expected<std::string, std::string> attachment_data_url(const backup::OpenBackup& backup, std::string_view path,
                                                            util::Runtime& runtime, ConversionLimits limits = {});

}  // namespace vlm::messages
