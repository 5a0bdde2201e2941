#pragma once
// Five figures of a backup's messages: conversations, messages, attachment links and the dates of
// the oldest and newest message.

#include <cstdint>
#include <expected>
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

}  // namespace vlm::messages
