/*
 * Finds the conversations that belong to a group by searching stored backups. It reduces the
 * scanned archives to one per device, opens each, filters its conversations by group membership,
 * and then sorts and deduplicates what all devices gave. Sorting has to come before deduplication,
 * because the first record of a conversation is the one kept.
 */
#include "groups/group_search.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "archive/backup_dirs.hpp"
#include "archive_ops/archive_listing.hpp"
#include "archive_ops/known_backups.hpp"
#include "backup/open_backup.hpp"

namespace vlm::groups {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::ranges::find(list, value) != list.end();
}

// Works without opening the backup, so a name can be given while it is locked; an unresolved
// folder or a missing device name gives the fallback.
std::string locked_name(const host::AppHandle& app, const std::string& archive_id) {
  const auto dir = archive::resolve_backup_dir(app, archive_id);
  if (!dir) return std::string(unnamed_locked_backup);
  auto info = archive::read_backup_device_info(*dir);
  return info.device_name ? std::move(*info.device_name) : std::string(unnamed_locked_backup);
}

}  // namespace

void to_json(Json& out, const GroupConversation& found) {
  out = Json::object();
  out["backup_id"] = found.backup_id;
  out["chat"] = found.chat;
}

void to_json(Json& out, const LockedBackup& locked) {
  out = Json::object();
  out["backup_id"] = locked.backup_id;
  out["name"] = locked.name;
}

void to_json(Json& out, const GroupConversations& result) {
  out = Json::object();
  out["conversations"] = result.conversations;
  out["locked"] = result.locked;
}

std::string conversation_identity_key(const messages::ConversationSummary& chat) {
  if (chat.is_group) return "g:" + chat.guid;
  std::vector<std::string> participants = chat.participants;
  // Sorting makes the key independent of listing order: participants b, a and a, b both give
  // "h:a,b".
  std::ranges::sort(participants);  // std::string compares bytes as unsigned char
  std::string key = "h:";
  for (std::size_t i = 0; i < participants.size(); ++i) {
    if (i > 0) key += ',';
    key += participants[i];
  }
  return key;
}

std::vector<GroupConversation> dedupe_conversations(std::vector<GroupConversation> found) {
  std::unordered_set<std::string> seen;
  std::vector<GroupConversation> kept;
  kept.reserve(found.size());
  for (auto& record : found) {
    if (seen.insert(conversation_identity_key(record.chat)).second) kept.push_back(std::move(record));
  }
  return kept;
}

std::vector<GroupConversation> sort_dedupe_group_conversations(std::vector<GroupConversation> found) {
  std::ranges::stable_sort(found, [](const GroupConversation& a, const GroupConversation& b) {
    const auto& left = a.chat.last_message_date_ms;
    const auto& right = b.chat.last_message_date_ms;
    // Two undated records compare false both ways, so they count as equal and keep their order.
    // Dates 5, none, 9 come out as 9, 5, none.
    if (left && right) return *left > *right;
    return left.has_value() && !right.has_value();
  });
  return dedupe_conversations(std::move(found));
}

bool belongs_to_group(const Group& group, const messages::ConversationSummary& chat) {
  // A participant listed in the group's handles does not pull in a group chat.
  if (chat.is_group) return contains(group.group_guids, chat.guid);
  return std::ranges::any_of(chat.participants,
                             [&](const std::string& participant) { return contains(group.handles, participant); });
}

GroupConversations find_group_conversations(const host::AppHandle& app, const Group& group,
                                            const std::filesystem::path& root) {
  // One archive per device: the newest, and with equal times the one listed first.
  std::vector<archive::ArchiveInfo> newest;
  // Maps a device's UDID to its position in newest; replacing an entry in place keeps these
  // positions right.
  std::map<std::string, std::size_t> by_device;
  for (auto& info : archive::scan_archives(root)) {
    const auto found = by_device.find(info.udid);
    if (found == by_device.end()) {
      // Comes before the push, so size() is the index the new entry will get and info.udid is read
      // before info is moved from.
      by_device.emplace(info.udid, newest.size());
      newest.push_back(std::move(info));
    } else if (info.created_ms > newest[found->second].created_ms) {
      newest[found->second] = std::move(info);
    }
  }

  GroupConversations result;
  for (const auto& info : newest) {
    // The copy in this root: the same archive may be kept in another location too.
    const std::string& id = info.copy_id ? *info.copy_id : info.id;
    auto opened = backup::open_backup_detailed(app, id);
    if (!opened) {
      // A group that names devices reports locked backups of those devices only; a group that
      // names none reports them all. Other open errors leave no trace in the result.
      if (opened.error().kind == backup::OpenBackupError::Kind::locked &&
          (group.device_udids.empty() || contains(group.device_udids, info.udid))) {
        result.locked.push_back({id, locked_name(app, id)});
      }
      continue;
    }
    auto conversations = messages::load_conversations(*opened);
    if (!conversations) continue;
    for (auto& chat : *conversations) {
      if (belongs_to_group(group, chat)) result.conversations.push_back({id, std::move(chat)});
    }
  }
  // Runs over all devices together, so a chat found on two devices stays once, from the archive
  // where its last message is latest.
  result.conversations = sort_dedupe_group_conversations(std::move(result.conversations));
  return result;
}

}  // namespace vlm::groups
