/*
 * Turns the text of a content filter into a kind, then tests single attachment rows against that
 * kind by MIME prefix or filename extension. The functions share no state.
 */
#include "messages/search_filters.hpp"

#include <algorithm>
#include <array>

#include "messages/search_text.hpp"

namespace vlm::messages {

namespace {

// Entries are lower case without the dot, as extension_of returns them. A declared size above the
// number of entries would add empty ones, which a filename ending in "." would match.
constexpr std::array<std::string_view, 10> photo_extensions = {"jpg",  "png",  "gif",  "tif",  "bmp",
                                                               "heic", "heif", "jpeg", "webp", "tiff"};
constexpr std::array<std::string_view, 9> video_extensions = {"mov", "mp4", "m4v",  "avi", "3gp",
                                                              "3g2", "mkv", "hevc", "webm"};

// The text after the last "." of a filename, lower-cased; none without a ".".
std::optional<std::string> extension_of(const std::string& filename) {
  const auto dot = filename.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  // "IMG.1.JPG" gives "jpg"; "IMG." gives an empty extension, which is in neither list.
  return util::unicode_lowercase(std::string_view(filename).substr(dot + 1));
}

template <std::size_t N>
bool qualifies(const std::optional<std::string>& mime_type, const std::optional<std::string>& filename,
               std::string_view mime_prefix, const std::array<std::string_view, N>& extensions) {
  // A match here suffices, but a mismatch does not reject: "application/octet-stream" with
  // "a.HEIC" still counts as a photo through its extension.
  if (mime_type && mime_type->starts_with(mime_prefix)) return true;
  if (!filename) return false;
  const auto extension = extension_of(*filename);
  return extension && std::find(extensions.begin(), extensions.end(), *extension) != extensions.end();
}

}  // namespace

std::optional<ContentKind> content_kind(const std::optional<std::string>& content) {
  if (!content) return std::nullopt;
  if (*content == "photos") return ContentKind::photos;
  if (*content == "videos") return ContentKind::videos;
  if (*content == "attachments") return ContentKind::attachments;
  if (*content == "links") return ContentKind::links;
  // An unknown value thus looks the same to the caller as no filter.
  return std::nullopt;
}

bool attachment_qualifies(ContentKind kind, const std::optional<std::string>& mime_type,
                          const std::optional<std::string>& filename) {
  switch (kind) {
    case ContentKind::attachments:
      return true;
    case ContentKind::photos:
      return qualifies(mime_type, filename, "image/", photo_extensions);
    case ContentKind::videos:
      return qualifies(mime_type, filename, "video/", video_extensions);
    case ContentKind::links:
      return false;
  }
  // Reached only by a value outside the enumerators.
  return false;
}

}  // namespace vlm::messages
