#pragma once
// Attachments as data URLs: typed by their first bytes, HEIF images converted to JPEG and CAF or
// AMR audio to MP3 by ffmpeg, and served as stored otherwise. Pictures also come reduced to the
// size a bubble draws them. No file above a fixed size is read; every picture's header is checked
// before any decoder sees it, decoders run only in the picture worker, and the page is handed only
// pictures that are cheap to decode.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/open_backup.hpp"
#include "export/ffmpeg.hpp"
#include "messages/picture_worker.hpp"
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
  PictureWorkerLimits picture;
  std::chrono::milliseconds audio = exporting::audio_time_limit;
};

// A phone's photos are a few MB, its largest (48-megapixel JPEG, panoramas) under 30; every file
// the page is given whole stays below this, and a larger one is refused before it is read.
inline constexpr std::uint64_t attachment_size_limit = std::uint64_t{32} << 20;

// The data URL of an attachment file given by the page: the path must lie in the backup folder or
// its work folder. The conversions run on the runtime's blocking pool. A failed audio conversion
// is not reported, the stored bytes are served instead; a picture past the header checks, or one
// that is costly to decode and cannot be converted, is refused with the sentence the page shows
// (never handed over as stored). A file above attachment_size_limit is refused likewise.
std::expected<std::string, std::string> attachment_data_url(const backup::OpenBackup& backup, std::string_view path,
                                                            util::Runtime& runtime, ConversionLimits limits = {});

// The picture as a bubble draws it: a JPEG or HEIF photo reduced (picture_thumbnail.hpp) by the
// picture worker, at most about twice the side the bubble draws; anything else, and a picture
// that needs no reduction, as attachment_data_url gives it. The same checks and limits hold.
std::expected<std::string, std::string> attachment_thumbnail_url(const backup::OpenBackup& backup,
                                                                 std::string_view path, util::Runtime& runtime,
                                                                 ConversionLimits limits = {});

// The bytes of the picture attachment_thumbnail_url gives a picture, for the page scheme's picture
// route; anything that is not a picture is refused with the picture's sentence.
std::expected<std::vector<std::uint8_t>, std::string> attachment_thumbnail_picture(const backup::OpenBackup& backup,
                                                                                   std::string_view path,
                                                                                   util::Runtime& runtime,
                                                                                   ConversionLimits limits = {});

}  // namespace vlm::messages
