/*
 * Declares three free functions that take an open backup, keep no state between calls and return
 * either the complete result or an error text.
 */
#pragma once
// The readers as first written (see reference_readers.cpp): the answers the readers must keep.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "backup/open_backup.hpp"
#include "messages/backup_stats.hpp"
#include "messages/message_list.hpp"
#include "messages/search.hpp"

namespace vlm::messages::reference {

std::expected<std::vector<ChatMessage>, std::string> reference_load_messages(const backup::OpenBackup& backup,
                                                                             std::int64_t chat_id);

// Hits come newest first, undated ones last, and at most search_hit_limit of them; an empty query
// without filters gives an empty list.
std::expected<std::vector<SearchHit>, std::string> reference_message_search(const backup::OpenBackup& backup,
                                                                            std::string_view query,
                                                                            const SearchFilters& filters);

std::expected<BackupStats, std::string> reference_backup_stats(const backup::OpenBackup& backup);

}  // namespace vlm::messages::reference
