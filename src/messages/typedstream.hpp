#pragma once
// The plain text of a rich message body: message.attributedBody holds an attributed string
// archived in the typedstream format, and its text is the first NSString object in it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vlm::messages {

// The text of the blob, or none when no string can be found. The empty text is a valid result.
// The archive is walked from its start up to the first object of class NSString (or a subclass)
// and that object's string is taken, so a text that itself contains "NSString" is read whole. A
// blob the walk cannot follow falls back to `attributed_body_text_by_search`. Ill-formed UTF-8 is
// repaired with U+FFFD. Never fails otherwise.
std::optional<std::string> attributed_body_text(std::span<const std::uint8_t> blob);

// The byte search: the length-prefixed string after the first "+" within the 32 bytes that follow
// the last "NSString" of the blob.
std::optional<std::string> attributed_body_text_by_search(std::span<const std::uint8_t> blob);

// A message's text from its two stored forms: the text column when it holds text, otherwise the
// rich body's text (recent phones leave the column empty and keep the text only in the body),
// otherwise the column as it is (an empty text stays empty), otherwise none. Every reader of
// message text uses it; readers copy the body whenever `needs_body` says so.
std::optional<std::string> message_text(const std::optional<std::string>& text,
                                        const std::optional<std::vector<std::uint8_t>>& attributed_body);

// Whether message_text reads the rich body for this text column.
inline bool needs_body(const std::optional<std::string>& text) { return !text || text->empty(); }

}  // namespace vlm::messages
