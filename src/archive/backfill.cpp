// Completing an archive's conversation and message counts once its statistics are known.

#include <limits>

#include "archive/archive_info.hpp"
#include "archive/backup_dirs.hpp"
#include "util/atomic_file.hpp"

namespace vlm::archive {

void backfill_archive_counts(const host::AppHandle& app, std::string_view archive_id, std::uint64_t conversation_count,
                             std::int64_t visible_message_count) {
  // The counts are stored signed; a figure beyond that range cannot be recorded.
  if (conversation_count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return;
  // Only an archive has an archive.json; a live backup's identifier names nothing to complete.
  const auto parsed = parse_backup_id(archive_id);
  if (!parsed || !parsed->timestamp) return;
  const auto dir = resolve_backup_dir(app, archive_id);
  if (!dir) return;
  const auto file = *dir / "archive.json";
  const auto bytes = util::read_file(file, {.max_size = archive_record_max_bytes});
  if (!bytes) return;
  auto info = parse_archive_info(*bytes);
  if (!info) return;
  if (info->conversation_count && info->visible_message_count) return;
  info->conversation_count = static_cast<std::int64_t>(conversation_count);
  info->visible_message_count = visible_message_count;
  (void)util::write_file_atomic(file, to_pretty_json(*info));
}

}  // namespace vlm::archive
