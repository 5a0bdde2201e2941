// A message record as the page and the exports read it: its JSON and its one-line text.
#include <string>
#include <vector>

#include "messages/message_kinds.hpp"
#include "messages/message_list.hpp"
#include "util/json_writer.hpp"

namespace vlm::messages {

// Appends one self-contained object. Every top-level key is written in a fixed order, with null
// for an absent value. The commas are part of the raw key literals, so a new field must bring its
// own leading comma. Separators between messages are the caller's: WrittenConversation cuts the
// text at the offsets around this call and reorders the pieces, which works only while nothing
// outside the object is written here.
void write_message(util::JsonWriter& json, const ChatMessage& message) {
  json.raw("{\"id\":");
  json.integer(message.id);
  json.raw(",\"guid\":");
  json.string(message.guid);
  json.raw(",\"text\":");
  json.string_or_null(message.text);
  json.raw(",\"is_from_me\":");
  json.boolean(message.is_from_me);
  json.raw(",\"date_ms\":");
  json.integer_or_null(message.date_ms);
  json.raw(",\"sender\":");
  json.string_or_null(message.sender);
  json.raw(",\"reaction\":");
  if (const auto& reaction = message.reaction) {
    json.raw("{\"kind\":");
    json.string(reaction->kind);
    json.raw(",\"emoji\":");
    json.string_or_null(reaction->emoji);
    json.raw(",\"is_removal\":");
    json.boolean(reaction->is_removal);
    json.raw(",\"target_message_guid\":");
    json.string_or_null(reaction->target_message_guid);
    json.raw('}');
  } else {
    json.null();
  }
  json.raw(",\"attachments\":[");
  for (std::size_t i = 0; i < message.attachments.size(); ++i) {
    const auto& attachment = message.attachments[i];
    // The comma opens each object after the first, so a message without attachments still gives an
    // empty array, not null.
    json.raw(i == 0 ? std::string_view("{\"filename\":") : std::string_view(",{\"filename\":"));
    json.string_or_null(attachment.filename);
    json.raw(",\"mime_type\":");
    json.string_or_null(attachment.mime_type);
    json.raw(",\"path\":");
    json.string_or_null(attachment.path);
    json.raw(",\"total_bytes\":");
    // Null when no file was located for the attachment or its size could not be read.
    json.integer_or_null(attachment.total_bytes);
    json.raw('}');
  }
  json.raw("],\"was_removed\":");
  json.boolean(message.was_removed);
  json.raw(",\"is_deleted\":");
  json.boolean(message.is_deleted);
  json.raw(",\"was_edited\":");
  json.boolean(message.was_edited);
  json.raw(",\"event\":");
  // For messages built by message_list.cpp, at most one of text, event and app is set:
  // classify_message looks for an app only without an event, and either one clears the text.
  if (const auto& event = message.event) {
    json.raw("{\"kind\":");
    json.string(event->kind);
    json.raw(",\"member\":");
    json.string_or_null(event->member);
    json.raw(",\"title\":");
    json.string_or_null(event->title);
    json.raw('}');
  } else {
    json.null();
  }
  json.raw(",\"app\":");
  if (const auto& app = message.app) {
    json.raw("{\"bundle_id\":");
    json.string(app->bundle_id);
    json.raw(",\"name\":");
    json.string(app->name);
    json.raw(",\"caption\":");
    json.string_or_null(app->caption);
    json.raw(",\"subcaption\":");
    json.string_or_null(app->subcaption);
    json.raw('}');
  } else {
    json.null();
  }
  json.raw(",\"partly_unsent\":");
  json.boolean(message.partly_unsent);
  json.raw(",\"is_scheduled\":");
  json.boolean(message.is_scheduled);
  json.raw('}');
}

// Goes through write_message and parses its text, so the keys are defined in one place, at the
// cost of a parse per message.
void to_json(Json& json, const ChatMessage& message) {
  std::string text;
  util::JsonWriter writer(text);
  write_message(writer, message);
  json = Json::parse(text);
}

std::string messages_json(const std::vector<ChatMessage>& list) {
  std::string out;
  // Most of a message's text is its fixed keys; one reservation keeps a long answer from being
  // copied as it grows.
  std::size_t estimate = 2;
  for (const auto& message : list) {
    // Counts bytes: a 36-byte guid, a 20-byte text and one attachment add 240 + 36 + 20 + 160 =
    // 456. Escapes, senders, events and app captions are not counted, so the string may still
    // grow.
    estimate +=
        240 + message.guid.size() + (message.text ? message.text->size() : 0) + 160 * message.attachments.size();
  }
  out.reserve(estimate);
  util::JsonWriter json(out);
  json.raw('[');
  // Keeps the order of the list, which the caller must already have sorted; an empty list gives
  // "[]".
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) json.raw(',');
    write_message(json, list[i]);
  }
  json.raw(']');
  return out;
}

// Builds an English sentence from the event's kind, which must be spelled as group_event_of writes
// it. An own message of kind "added" with member "Ann" gives "You added Ann"; a message without an
// event gives an empty string.
std::string event_line(const ChatMessage& message) {
  if (!message.event) return {};
  const auto& event = *message.event;
  // is_from_me is tested first because message_of_values leaves the sender unset on own messages;
  // an incoming row without a handle becomes "Someone".
  const std::string actor = message.is_from_me ? "You" : message.sender.value_or("Someone");
  const std::string member = event.member.value_or("someone");
  if (event.kind == "added") return actor + " added " + member;
  if (event.kind == "removed") return actor + " removed " + member;
  if (event.kind == "renamed") {
    // A rename without a title means the name was taken away.
    return event.title ? actor + " named the conversation \u201c" + *event.title + "\u201d"
                       : actor + " removed the conversation name";
  }
  if (event.kind == "left") return actor + " left the conversation";
  if (event.kind == "photo_changed") return actor + " changed the group photo";
  if (event.kind == "photo_removed") return actor + " removed the group photo";
  if (event.kind == "location_started") return actor + " started sharing location";
  if (event.kind == "location_stopped") return actor + " stopped sharing location";
  if (event.kind == "audio_kept") return actor + " kept an audio message";
  if (event.kind == "shareplay") return actor + " started SharePlay";
  // Every kind group_event_of produces is handled above; a kind added there needs its line here,
  // or it exports as empty text.
  return {};
}

// The event and the app come before the text because message_of_values has cleared the text of
// such rows, and reading it first would export them as empty.
std::string exported_text(const ChatMessage& message) {
  if (message.event) return event_line(message);
  if (message.app) return app_message_line(*message.app);
  return message.text.value_or("");
}

}  // namespace vlm::messages
