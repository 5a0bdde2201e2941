#pragma once
// Every message of one conversation, oldest first: text, sender, date, reaction, attachments
// located in the backup (decrypted where needed), and the edited, retracted and deleted flags.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/open_backup.hpp"
#include "messages/message_kinds.hpp"
#include "messages/sms_schema.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"

namespace vlm::messages {

struct MessageAttachment {
  std::optional<std::string> filename;   // as the phone stored it
  std::optional<std::string> mime_type;  // as stored; never guessed
  std::optional<std::string> path;       // the readable file on this computer
  std::optional<std::int64_t> total_bytes;

  bool operator==(const MessageAttachment&) const = default;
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

// An event's line as the page words it, people named by their handle ids ("You" for the phone's
// owner, "Someone" for a sender without one): "You named the conversation “Trip”".
std::string event_line(const ChatMessage& message);

// A message's text as exports print it: its text, an app message's line or an event's line.
std::string exported_text(const ChatMessage& message);

// The messages of the conversation that `chat_id` belongs to, in date order.
std::expected<std::vector<ChatMessage>, std::string> load_messages(const backup::OpenBackup& backup,
                                                                   std::int64_t chat_id);

// How load_messages finds a conversation's rows. `seek_by_chat`: the message ids through the join
// tables' chat indexes, then each message by ROWID, and the attachments of all of them in one
// statement (the plan falls back to the scan when a join table has no such index), put in date
// order in memory. `scan_messages`: the same rows through the same statements, put in date order by
// SQLite, for a database without those indexes. Both give the same list, equal dates in ROWID
// order, also from a damaged file: neither walks a table or an index whose rows the other seeks.
enum class MessagePlan { seek_by_chat, scan_messages };

std::expected<std::vector<ChatMessage>, std::string> load_messages_with(const backup::OpenBackup& backup,
                                                                        std::int64_t chat_id, MessagePlan plan);

// A part of a conversation's list: its last `count` messages, or, with `around`, `count` messages
// with that one near their middle (half of them before it where there are as many). A list that
// does not hold `around` gives its last `count`.
struct MessageWindow {
  std::size_t count = 0;
  std::optional<std::int64_t> around;
};

// The answer of list_messages: messages_json of load_messages, written as the rows are read, with
// no list of messages held on the way. With `window`, only that run of the list (all of it when
// it holds no more than `count`): fewer than asked means the whole conversation.
std::expected<std::string, std::string> conversation_json(const backup::OpenBackup& backup, std::int64_t chat_id,
                                                          std::optional<MessageWindow> window = std::nullopt);

}  // namespace vlm::messages
