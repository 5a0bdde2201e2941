#pragma once
// The conversation list of a backup and which chats form one conversation: a group chat alone, or
// every one-to-one chat with the same sorted participant handles, listed once under its newest chat.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "backup/open_backup.hpp"
#include "messages/sms_schema.hpp"
#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace vlm::messages {

inline constexpr std::int64_t group_chat_style = 43;

struct ConversationSummary {
  std::int64_t id = 0;  // ROWID of the listed (newest) chat
  std::string guid;
  std::optional<std::string> display_name;
  bool is_group = false;
  std::vector<std::string> participants;  // handle ids in query order
  std::optional<UnixMs> last_message_date_ms;
  std::optional<std::string> last_message_preview;
  std::int64_t deleted_count = 0;  // recoverable messages of all the conversation's chats
  bool has_live_messages = true;

  bool operator==(const ConversationSummary&) const = default;
};

void to_json(Json& json, const ConversationSummary& summary);

// The list as compact JSON text, written directly: the same bytes as to_compact_json of Json(list).
std::string conversations_json(const std::vector<ConversationSummary>& list);

// Newest conversation first; chats without any message are not listed.
std::expected<std::vector<ConversationSummary>, std::string> load_conversations(const backup::OpenBackup& backup);

// How many entries load_conversations lists, from the chat rows and their handles alone (no
// previews, no counts of deleted messages); it fails where the list fails to read a chat or handle.
std::expected<std::uint64_t, std::string> count_conversations(const util::SqliteConnection& connection,
                                                              const SmsSchema& schema);

// Every chat id of the conversation of `chat_id`, which is always among them.
std::expected<std::vector<std::int64_t>, std::string> conversation_chat_ids(const util::SqliteConnection& connection,
                                                                            std::int64_t chat_id);

// conversation_chat_ids for many chats of one connection: each statement is prepared on its first
// use and kept. The connection must outlive the finder.
class ConversationChatFinder {
 public:
  explicit ConversationChatFinder(const util::SqliteConnection& connection) : connection_(connection) {}

  std::expected<std::vector<std::int64_t>, std::string> chat_ids(std::int64_t chat_id);
  // As chat_participants.
  std::expected<std::vector<std::string>, std::string> sorted_participants(std::int64_t chat_id);

 private:
  const util::SqliteConnection& connection_;
  std::optional<util::SqliteStatement> style_;
  std::optional<util::SqliteStatement> participants_;
  std::optional<util::SqliteStatement> candidates_;
};

// The chat's handle ids sorted by bytes, duplicates kept.
std::expected<std::vector<std::string>, std::string> chat_participants(const util::SqliteConnection& connection,
                                                                       std::int64_t chat_id);

// The SQL expression (over chat c) that dates a chat: its newest live message, else its newest
// recoverable one, else NULL.
std::string chat_last_date_expression(const SmsSchema& schema);

}  // namespace vlm::messages
