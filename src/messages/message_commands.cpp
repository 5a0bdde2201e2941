/*
 * Opens the backup that `udid` names anew for each call and hands it to one loader or converter,
 * whose result goes straight back to the caller. A backup that cannot be opened ends the call with
 * the opener's error text, before any loader runs. The calls that return conversations or messages
 * first ask for asset access, and the statistics call can also write counts into an archive's
 * record. The functions here keep no state of their own between calls.
 */
#include "messages/message_commands.hpp"

#include "archive/backup_dirs.hpp"

namespace vlm::messages {

std::expected<std::vector<ConversationSummary>, std::string> list_chats(const host::AppHandle& app,
                                                                        std::string_view udid) {
  // The page plays audio and video straight from the backup folders.
  if (auto allowed = backup::allow_backup_asset_access(app); !allowed) return std::unexpected(allowed.error());
  // The opened backup is a local of this call, so whatever the loader returns must own its data.
  auto backup = backup::open_backup(app, udid);
  if (!backup) return std::unexpected(backup.error());
  return load_conversations(*backup);
}

std::expected<std::string, std::string> list_messages(const host::AppHandle& app, std::string_view udid,
                                                      std::int64_t chat_id, std::optional<MessageWindow> window) {
  // Asked for here as well as in list_chats, so that reading a conversation does not depend on the
  // list having been read first.
  if (auto allowed = backup::allow_backup_asset_access(app); !allowed) return std::unexpected(allowed.error());
  auto backup = backup::open_backup(app, udid);
  if (!backup) return std::unexpected(backup.error());
  // Without a window, or with one at least as large as the conversation, the answer is the whole
  // conversation.
  return conversation_json(*backup, chat_id, window);
}

std::expected<BackupStats, std::string> backup_stats(const host::AppHandle& app, std::string_view udid) {
  auto backup = backup::open_backup(app, udid);
  if (!backup) return std::unexpected(backup.error());
  auto stats = kept_backup_stats(*backup);
  // A failed count returns here, so the archive's record is filled only from counts that were
  // really read.
  if (!stats) return stats;
  if (udid.find('@') != std::string_view::npos) {
    archive::backfill_archive_counts(app, udid, stats->chat_count, stats->message_count);
  }
  return stats;
}

std::expected<std::string, std::string> read_attachment(const host::AppHandle& app, std::string_view udid,
                                                        std::string_view path, ConversionLimits limits) {
  auto backup = backup::open_backup(app, udid);
  if (!backup) return std::unexpected(backup.error());
  return attachment_data_url(*backup, path, app.runtime(), limits);
}

std::expected<std::string, std::string> attachment_thumbnail(const host::AppHandle& app, std::string_view udid,
                                                             std::string_view path, ConversionLimits limits) {
  auto backup = backup::open_backup(app, udid);
  if (!backup) return std::unexpected(backup.error());
  return attachment_thumbnail_url(*backup, path, app.runtime(), limits);
}

std::expected<ContactMap, std::string> list_contacts(const host::AppHandle& app, std::string_view udid) {
  auto backup = backup::open_backup(app, udid);
  if (!backup) return std::unexpected(backup.error());
  return load_contact_map(*backup);
}

std::expected<ContactDetail, std::string> get_contact_detail(const host::AppHandle& app, std::string_view udid,
                                                             std::int64_t contact_id) {
  auto backup = backup::open_backup(app, udid);
  if (!backup) return std::unexpected(backup.error());
  return load_contact_detail(*backup, contact_id);
}

std::expected<std::optional<std::string>, std::string> get_contact_avatar(const host::AppHandle& app,
                                                                          std::string_view udid,
                                                                          std::int64_t contact_id) {
  auto backup = backup::open_backup(app, udid);
  if (!backup) return std::unexpected(backup.error());
  // A missing picture is a success holding an empty optional, so callers must test both layers.
  return load_contact_avatar(*backup, contact_id);
}

}  // namespace vlm::messages
