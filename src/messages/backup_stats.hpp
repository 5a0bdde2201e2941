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
