/*
 * Turns chat messages into the English text a model reads: day headers with one entry per message,
 * and a single context sentence with count, people and dates. Both forms skip the same messages
 * and name senders by the same rule, so the count in the sentence matches the entries under the
 * headers. Times go from Unix milliseconds through one checked conversion to local calendar
 * fields, and a message without a usable time is still rendered. Narrowing to a date range is a
 * separate step, to be done on the list before it is passed to the other two.
 */
#include "ai/transcript.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include <fmt/core.h>

#include "util/text.hpp"

namespace vlm::ai {

namespace {

using messages::ChatMessage;

// Our own names, so the user's LC_TIME never changes what the model reads.
constexpr std::array<std::string_view, 7> weekday_names = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Shared by the transcript and the context sentence; a condition added in just one of them would
// make the stated count disagree with the lines.
bool is_counted(const ChatMessage& message) { return !message.reaction && !message.was_removed && !message.is_deleted; }

// Falls back step by step: own messages, then no sender, then the contact's display name, then the
// raw sender text for someone not in the contacts.
std::string sender_name(const ChatMessage& message, const messages::ContactMap& contacts) {
  if (message.is_from_me) return "Me";
  if (!message.sender) return "Unknown";
  if (const auto found = contacts.find(*message.sender); found != contacts.end()) return found->second.display_name;
  return *message.sender;
}

// Weekday and month index the name tables above, so these ranges must hold before either table is
// used.
bool valid_fields(const std::tm& local) {
  return local.tm_wday >= 0 && local.tm_wday < 7 && local.tm_mon >= 0 && local.tm_mon < 12;
}

// "%A, %b %e, %Y"
std::string format_day(const std::tm& local) {
  return fmt::format("{}, {}", weekday_names[static_cast<std::size_t>(local.tm_wday)], format_summary_date(local));
}

// "%I:%M %p"
std::string format_time(const std::tm& local) {
  // Hours 0 and 12 both show as 12: 00:05 gives "12:05 AM", 12:05 gives "12:05 PM" and 13:05 gives
  // "01:05 PM".
  const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  return fmt::format("{:02}:{:02} {}", hour12, local.tm_min, local.tm_hour < 12 ? "AM" : "PM");
}

std::string_view attachment_marker(const messages::MessageAttachment& attachment,
                                   const std::vector<messages::MessageAttachment>& all) {
  // The shortest prefix tested below, such as "image/", has six characters, so a shorter type
  // could match none of them.
  if (!attachment.mime_type || attachment.mime_type->size() < 6) return " [attachment]";
  const std::string& type = *attachment.mime_type;
  // A 3gpp video beside a video of another type adds no marker, so a message with video/3gpp and
  // video/mp4 shows one " [video]". Without such a companion the 3gpp video gets its marker.
  if (type == "video/3gpp") {
    for (const auto& other : all) {
      if (other.mime_type && other.mime_type->starts_with("video/") && *other.mime_type != "video/3gpp") return {};
    }
  }
  if (type.starts_with("image/")) return " [photo]";
  if (type.starts_with("video/")) return " [video]";
  if (type.starts_with("audio/")) return " [audio message]";
  return " [attachment]";
}

}  // namespace

std::optional<std::tm> local_time_of(std::int64_t unix_ms) {
  // Floor division: a moment before 1970 belongs to the second that begins before it.
  std::int64_t seconds = unix_ms / 1000;
  // Division truncates toward zero, so a negative remainder needs one more step down: -1500 ms
  // gives -1 and then -2, while -2000 ms divides evenly and stays -2.
  if (unix_ms % 1000 < 0) --seconds;
  // Guards the cast below where time_t is narrower than 64 bits.
  if (seconds < std::numeric_limits<std::time_t>::min() || seconds > std::numeric_limits<std::time_t>::max()) {
    return std::nullopt;
  }
  const auto instant = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&instant, &local) == nullptr || !valid_fields(local)) return std::nullopt;
  return local;
}

std::string format_summary_date(const std::tm& local) {
  if (!valid_fields(local)) return {};
  // The day is padded with a space, as in "Mar  5, 2024". The year is widened before 1900 is
  // added, because tm_year near the top of int would overflow.
  return fmt::format("{} {:>2}, {:04}", month_names[static_cast<std::size_t>(local.tm_mon)], local.tm_mday,
                     static_cast<std::int64_t>(local.tm_year) + 1900);
}

std::vector<ChatMessage> filter_by_date_range(const std::vector<ChatMessage>& messages,
                                              std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms) {
  std::vector<ChatMessage> kept;
  for (const auto& message : messages) {
    // Undated messages are dropped even when neither bound is given, so a caller wanting them must
    // not call this.
    if (!message.date_ms) continue;
    if (from_ms && *message.date_ms < *from_ms) continue;
    if (to_ms && *message.date_ms > *to_ms) continue;
    kept.push_back(message);
  }
  return kept;
}

std::vector<std::string> render_transcript_lines(const std::vector<ChatMessage>& messages,
                                                 const messages::ContactMap& contacts) {
  std::vector<std::string> lines;
  std::optional<std::string> current_day;
  for (const auto& message : messages) {
    if (!is_counted(message)) continue;
    const std::string sender = sender_name(message, contacts);
    std::string time;
    if (const auto local = message.date_ms ? local_time_of(*message.date_ms) : std::nullopt) {
      std::string day = format_day(*local);
      // The empty optional differs from any day, so the first dated message gets a header. Each
      // message is compared with the last header alone, so messages out of date order can repeat
      // one.
      if (current_day != day) {
        lines.push_back("[" + day + "]");
        current_day = std::move(day);
      }
      time = format_time(*local);
    }
    // Without a usable time the parentheses stay empty, as in "Me (): hello", and the line falls
    // under whichever header came last.
    std::string line = sender + " (" + time + "): " + messages::exported_text(message);
    for (const auto& attachment : message.attachments) line += attachment_marker(attachment, message.attachments);
    lines.emplace_back(util::trim(line));
  }
  return lines;
}

std::string build_summary_context(const std::vector<ChatMessage>& messages, const messages::ContactMap& contacts) {
  std::size_t count = 0;
  std::vector<std::string> names;
  std::optional<std::int64_t> earliest;
  std::optional<std::int64_t> latest;
  for (const auto& message : messages) {
    if (!is_counted(message)) continue;
    ++count;
    if (!message.is_from_me) {
      std::string name = sender_name(message, contacts);
      // People are told apart by shown name, in order of first appearance, so two addresses of one
      // contact count once, as do two contacts with the same name.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    if (message.date_ms) {
      if (!earliest || *message.date_ms < *earliest) earliest = message.date_ms;
      if (!latest || *message.date_ms > *latest) latest = message.date_ms;
    }
  }

  std::string participants = "you";
  const auto joined = [&](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += (i == 0 ? "" : ", ") + names[i];
    return text;
  };
  // Four names are still listed in full: "you and A, B, C, D". Five become "you, A, B, C, and 2
  // others", so the remainder is at least two and the plural fits.
  if (names.size() > 4) {
    participants = fmt::format("you, {}, and {} others", joined(3), names.size() - 3);
  } else if (!names.empty()) {
    participants = "you and " + joined(names.size());
  }

  std::string range;
  // The two bounds are set together, so testing one is enough. Messages from a single day print
  // that date twice, and with no dated message the range is left out.
  if (earliest) {
    const auto date = [](std::int64_t ms) {
      const auto local = local_time_of(ms);
      return local ? format_summary_date(*local) : std::string();
    };
    range = ", " + date(*earliest) + " \u2013 " + date(*latest);
  }
  return fmt::format("Context: {} messages between {}{}.", count, participants, range);
}

}  // namespace vlm::ai
