#pragma once
// Five figures of a backup's messages: conversations, messages, attachment links and the dates of
// the oldest and newest message.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "backup/open_backup.hpp"
#include "messages/sms_schema.hpp"
#include "util/json.hpp"

namespace vlm::messages {

struct BackupStats {
  std::uint64_t chat_count = 0;       // entries of the conversation list
  std::int64_t message_count = 0;     // messages in a chat (live or recoverable), reactions left out
  std::int64_t attachment_count = 0;  // attachment links, plugin payloads left out
  std::optional<UnixMs> earliest_ms;
  std::optional<UnixMs> latest_ms;

  bool operator==(const BackupStats&) const = default;
};

void to_json(Json& json, const BackupStats& stats);

std::expected<BackupStats, std::string> compute_backup_stats(const backup::OpenBackup& backup);

// SELECT COUNT(*) FROM message: every row, reactions included.
std::expected<std::int64_t, std::string> count_messages(const util::SqliteConnection& sms_db);

// What an archive's record says of its messages, read from its sms.db with the log merged: every
// row, and the conversations and visible messages of the statistics (none when those fail).
struct ArchiveMessageCounts {
  std::int64_t message_count = 0;
  std::optional<std::int64_t> conversation_count;
  std::optional<std::int64_t> visible_message_count;
};
struct ArchiveCountFailure {
  bool opening = false;  // sms.db could not be opened (its text as the opener gives it), or counted
  std::string text;
};
// The folder's work folder (merged copies, decrypted files) is removed afterwards: the caller is
// about to move the folder it is named after.
std::expected<ArchiveMessageCounts, ArchiveCountFailure> count_archive_messages(const backup::OpenBackup& backup);

// The figures kept in a file of our own beside the search index (so deleted at start with it) for
// sms.db as it is now: reused while the stamp of sms.db and its log (size, time and the header
// fields that every write changes) and the date unit stay the same, counted afresh and kept
// again otherwise. The backup's files are only read; a figure file that cannot be written or read
// is passed over.
std::expected<BackupStats, std::string> kept_backup_stats(const backup::OpenBackup& backup);

// Where kept_backup_stats keeps the figures of the backup whose sms.db is `source`.
std::expected<std::filesystem::path, std::string> kept_stats_path(const backup::OpenBackup& backup,
                                                                  const std::filesystem::path& source);

}  // namespace vlm::messages
