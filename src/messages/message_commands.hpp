#pragma once
// The bodies of the commands that read a backup's messages and contacts; the command layer decodes
// the arguments and encodes what these return.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.hpp"
#include "messages/attachments.hpp"
#include "messages/backup_stats.hpp"
#include "messages/contact_card.hpp"
#include "messages/contacts.hpp"
#include "messages/conversations.hpp"
#include "messages/message_list.hpp"

namespace vlm::messages {

std::expected<std::vector<ConversationSummary>, std::string> list_chats(const host::AppHandle& app,
                                                                        std::string_view udid);
// The conversation as its compact JSON text (conversation_json), or only a window of it.
std::expected<std::string, std::string> list_messages(const host::AppHandle& app, std::string_view udid,
                                                      std::int64_t chat_id,
                                                      std::optional<MessageWindow> window = std::nullopt);
// For an archive (an identifier with "@"), also fills in its record's missing counts.
std::expected<BackupStats, std::string> backup_stats(const host::AppHandle& app, std::string_view udid);
std::expected<std::string, std::string> read_attachment(const host::AppHandle& app, std::string_view udid,
                                                        std::string_view path, ConversionLimits limits = {});
// The picture reduced to the size the page draws it (attachment_thumbnail_url).
std::expected<std::string, std::string> attachment_thumbnail(const host::AppHandle& app, std::string_view udid,
                                                             std::string_view path, ConversionLimits limits = {});
std::expected<ContactMap, std::string> list_contacts(const host::AppHandle& app, std::string_view udid);
std::expected<ContactDetail, std::string> get_contact_detail(const host::AppHandle& app, std::string_view udid,
                                                             std::int64_t contact_id);
// None when the person has no readable picture; only opening the backup can fail.
std::expected<std::optional<std::string>, std::string> get_contact_avatar(const host::AppHandle& app,
                                                                          std::string_view udid,
                                                                          std::int64_t contact_id);

}  // namespace vlm::messages
