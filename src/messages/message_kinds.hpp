#pragma once
// What kind of row a message is beyond its text: a reaction, a group event, an app message,
// unsent whole or in part, edited. Plain functions of the row's columns; nothing here reads a database.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::messages {

struct Reaction {
  std::string kind;  // "loved", "liked", "disliked", "laughed", "emphasized", "questioned", "emoji", "sticker"
  std::optional<std::string> emoji;  // kind "emoji" only
  bool is_removal = false;
  std::optional<std::string> target_message_guid;

  bool operator==(const Reaction&) const = default;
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

// What search finds a message by (scan and index alike): an app message's line in place of its
// text, which is only U+FFFC; otherwise the text.
std::optional<std::string> searched_text(std::optional<std::string> text, const std::optional<std::string>& bundle_id,
                                         const std::optional<std::vector<std::uint8_t>>& payload);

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

// The columns of a message row that say what kind of row it is.
struct MessageKindColumns {
  std::optional<std::int64_t> associated_type;
  std::optional<std::string> associated_guid;
  std::optional<std::string> associated_emoji;
  SummaryParts summary;  // of message_summary_info, parsed only when it could tell of an edit or unsent part
  std::optional<std::int64_t> date_edited;
  std::optional<std::int64_t> item_type;
  std::optional<std::int64_t> group_action_type;
  std::optional<std::string> other_handle;  // the member a group event names
  std::optional<std::string> group_title;
  std::optional<std::string> balloon_bundle_id;
  std::optional<std::vector<std::uint8_t>> payload_data;  // read only for a row with a bundle identifier
  std::optional<std::int64_t> share_status;
  std::optional<std::int64_t> date_retracted;
};

// What kind of row a message is. An event or an app message has no text of its own.
struct MessageKind {
  std::optional<Reaction> reaction;
  std::optional<GroupEvent> event;
  std::optional<AppMessage> app;
  bool was_removed = false;    // unsent whole
  bool partly_unsent = false;  // some parts unsent, the others remain
  bool was_edited = false;

  bool keeps_text() const { return !event && !app; }
};

// The kind of a row from its columns and its text (the text column, else its rich body's).
MessageKind classify_message(const MessageKindColumns& columns, const std::optional<std::string>& text);

}  // namespace vlm::messages
