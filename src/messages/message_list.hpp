#pragma once
// Every message of one conversation, oldest first: text, sender, date, reaction, attachments
// located in the backup (decrypted where needed), and the edited, retracted and deleted flags.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/open_backup.hpp"
#include "messages/sms_schema.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"

namespace vlm::messages {

struct Reaction {
  std::string kind;  // "loved", "liked", "disliked", "laughed", "emphasized", "questioned", "emoji", "sticker"
  std::optional<std::string> emoji;  // kind "emoji" only
  bool is_removal = false;
  std::optional<std::string> target_message_guid;

  bool operator==(const Reaction&) const = default;
};

struct MessageAttachment {
  std::optional<std::string> filename;   // as the phone stored it
  std::optional<std::string> mime_type;  // as stored; never guessed
  std::optional<std::string> path;       // the readable file on this computer
  std::optional<std::int64_t> total_bytes;

  bool operator==(const MessageAttachment&) const = default;
};

// A row that the phone shows as a line of its own, not as a message: a change to a group
// conversation, location sharing started or stopped, an audio message kept, SharePlay.
struct GroupEvent {
  // "added" or "removed" (`member`), "renamed" (`title`), "left", "photo_changed", "photo_removed",
  // "location_started", "location_stopped", "audio_kept", "shareplay"
  std::string kind;
  std::optional<std::string> member;  // handle id of the member added or removed
  std::optional<std::string> title;   // the conversation's new name

  bool operator==(const GroupEvent&) const = default;
};

// A message sent from an app inside Messages: its text is only an object replacement character.
struct AppMessage {
  std::string bundle_id;                  // balloon_bundle_id as stored
  std::string name;                       // the payload's name for the app, else one made from the bundle identifier
  std::optional<std::string> caption;     // the payload's text, else its layout's caption
  std::optional<std::string> subcaption;  // the layout's subcaption, beside its caption

  bool operator==(const AppMessage&) const = default;
};

struct ChatMessage {
  std::int64_t id = 0;  // message.ROWID
  std::string guid;
  std::optional<std::string> text;
  bool is_from_me = false;
  std::optional<UnixMs> date_ms;
  std::optional<std::string> sender;  // handle id of a received message
  std::optional<Reaction> reaction;
  std::vector<MessageAttachment> attachments;
  bool was_removed = false;         // unsent whole: date_retracted, or a summary retracting every part
  bool is_deleted = false;          // found through chat_recoverable_message_join
  bool was_edited = false;          // edited (an edit history, or date_edited without unsent parts)
  std::optional<GroupEvent> event;  // an event row has no text
  std::optional<AppMessage> app;    // an app message has no text
  bool partly_unsent = false;       // some of its parts were unsent; the others remain
  bool is_scheduled = false;        // "Send Later", not sent yet: `date_ms` is when it will be

  bool operator==(const ChatMessage&) const = default;
};

// The list as compact JSON text, written directly.
std::string messages_json(const std::vector<ChatMessage>& list);
// One message's object, as messages_json writes it: the one serialiser of the record.
void write_message(util::JsonWriter& json, const ChatMessage& message);
// The same object as a document, for callers that hold JSON values.
void to_json(Json& json, const ChatMessage& message);

// The event of a row's item_type, group_action_type and share_status, or none for an ordinary
// message (item_type 0) and for values not read here.
std::optional<GroupEvent> group_event_of(std::optional<std::int64_t> item_type,
                                         std::optional<std::int64_t> group_action_type,
                                         const std::optional<std::string>& member,
                                         const std::optional<std::string>& title,
                                         std::optional<std::int64_t> share_status = std::nullopt);

// What message_summary_info says of a message's parts: `rp`, the parts unsent, against `otr`, the
// parts it has; `ec`, an edit history.
struct SummaryParts {
  bool has_edit_history = false;
  bool some_unsent = false;
  bool all_unsent = false;

  bool operator==(const SummaryParts&) const = default;
};
SummaryParts summary_parts(std::span<const std::uint8_t> summary);

// An app message on one line, as exports and search show it: its caption (after its app's name
// unless the caption begins with it) and subcaption; the name alone without a caption.
std::string app_message_line(const AppMessage& app);

// An event's line as the page words it, people named by their handle ids ("You" for the phone's
// owner, "Someone" for a sender without one): "You named the conversation “Trip”".
std::string event_line(const ChatMessage& message);

// What search finds a message by (scan and index alike): an app message's line in place of its
// text, which is only U+FFFC; otherwise the text.
std::optional<std::string> searched_text(std::optional<std::string> text, const std::optional<std::string>& bundle_id,
                                         const std::optional<std::vector<std::uint8_t>>& payload);

// A message's text as exports print it: its text, an app message's line or an event's line.
std::string exported_text(const ChatMessage& message);

// The app message of a row, or none: balloon_bundle_id set and the text nothing but U+FFFC (or
// none at all). A link's preview has a bundle identifier too, but its text is the link.
std::optional<AppMessage> app_message_of(const std::optional<std::string>& bundle_id,
                                         const std::optional<std::string>& text,
                                         const std::optional<std::vector<std::uint8_t>>& payload);

// The app's name from its bundle identifier: the extension's own identifier (after the last ":"),
// its last part without a trailing "MessagesExtension", "Extension", "BalloonProvider",
// "Provider" or "Plugin" (the part before when nothing is left), words split at capitals.
std::string app_name_of(std::string_view bundle_id);

// The reaction of an associated_message_type, or none for every value outside 2000–2007 and
// 3000–3007.
std::optional<Reaction> reaction_of(std::optional<std::int64_t> associated_type,
                                    const std::optional<std::string>& associated_guid,
                                    const std::optional<std::string>& associated_emoji);

// The guid a reaction points at: "p:<part>/<guid>" and "bp:<guid>" lose their prefixes.
std::string reaction_target_guid(std::string_view associated_guid);

// The messages of the conversation that `chat_id` belongs to, in date order.
std::expected<std::vector<ChatMessage>, std::string> load_messages(const backup::OpenBackup& backup,
                                                                   std::int64_t chat_id);

// How load_messages finds a conversation's rows. `seek_by_chat`: the message ids through the join
// tables' chat indexes, then each message by ROWID, and the attachments of all of them in one
// statement (the plan falls back to the scan when a join table has no such index). `scan_messages`:
// every message through LEFT JOINs, one attachment statement per message. Both give the same list,
// equal dates in ROWID order.
enum class MessagePlan { seek_by_chat, scan_messages };

std::expected<std::vector<ChatMessage>, std::string> load_messages_with(const backup::OpenBackup& backup,
                                                                        std::int64_t chat_id, MessagePlan plan);

// The answer of list_messages: messages_json of load_messages, written as the rows are read, with
// no list of messages held on the way. With `newest`, only the last `newest` messages of that list
// (all of them when it holds no more): fewer than asked means the whole conversation.
std::expected<std::string, std::string> conversation_json(const backup::OpenBackup& backup, std::int64_t chat_id,
                                                          std::optional<std::size_t> newest = std::nullopt);

}  // namespace vlm::messages
