#pragma once
// The filters of one message search and the content kinds they select.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::messages {

struct SearchFilters {
  std::optional<std::int64_t> chat_id;
  std::optional<std::vector<std::int64_t>> chat_ids;
  std::optional<std::int64_t> from_ms;
  std::optional<std::int64_t> to_ms;
  std::optional<std::string> content;
  bool include_deleted = true;
};

enum class ContentKind { photos, videos, attachments, links };

// The kind a `content` value names, compared whole and byte for byte; any other value names none.
std::optional<ContentKind> content_kind(const std::optional<std::string>& content);

// Whether one attachment row makes its message qualify for an attachment kind (not `links`).
bool attachment_qualifies(ContentKind kind, const std::optional<std::string>& mime_type,
                          const std::optional<std::string>& filename);

}  // namespace vlm::messages
