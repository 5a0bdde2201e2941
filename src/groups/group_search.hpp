#pragma once
// A group's conversations in the newest archive of every device of the default storage location,
// and the locked encrypted archives that could not be searched.

#include <filesystem>
#include <string>
#include <vector>

#include "groups/groups_file.hpp"
#include "host/app_handle.hpp"
#include "messages/conversations.hpp"
#include "util/json.hpp"

namespace vlm::groups {

inline constexpr std::string_view unnamed_locked_backup = "an encrypted backup";

struct GroupConversation {
  std::string backup_id;  // the archive it was found in
  messages::ConversationSummary chat;

  bool operator==(const GroupConversation&) const = default;
};

struct LockedBackup {
  std::string backup_id;
  std::string name;  // Info.plist "Device Name", else unnamed_locked_backup

  bool operator==(const LockedBackup&) const = default;
};

struct GroupConversations {
  std::vector<GroupConversation> conversations;
  std::vector<LockedBackup> locked;

  bool operator==(const GroupConversations&) const = default;
};

void to_json(Json& out, const GroupConversation& found);
void to_json(Json& out, const LockedBackup& locked);
void to_json(Json& out, const GroupConversations& result);

// "g:<guid>" for a group chat, else "h:" and the participants sorted by bytes, joined with ",".
std::string conversation_identity_key(const messages::ConversationSummary& chat);

// Keeps the first record of each identity key.
std::vector<GroupConversation> dedupe_conversations(std::vector<GroupConversation> found);

// Dated first, latest first, undated last (a stable sort), then deduplicated.
std::vector<GroupConversation> sort_dedupe_group_conversations(std::vector<GroupConversation> found);

// True when the conversation belongs to the group: a group chat by its GUID only, any other by one
// of its participants.
bool belongs_to_group(const Group& group, const messages::ConversationSummary& chat);

// Blocking: opens the newest archive of each device under `root`. Never fails; an archive that
// cannot be opened or read is skipped.
GroupConversations find_group_conversations(const host::AppHandle& app, const Group& group,
                                            const std::filesystem::path& root);

}  // namespace vlm::groups
