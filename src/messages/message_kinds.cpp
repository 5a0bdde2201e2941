#include "messages/message_kinds.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "backup/plist.hpp"
#include "messages/payload.hpp"
#include "util/text.hpp"

namespace vlm::messages {

namespace {

constexpr std::array<const char*, 8> reaction_kinds = {"loved",      "liked",      "disliked", "laughed",
                                                       "emphasized", "questioned", "emoji",    "sticker"};

}  // namespace

std::optional<GroupEvent> group_event_of(std::optional<std::int64_t> item_type,
                                         std::optional<std::int64_t> group_action_type,
                                         const std::optional<std::string>& member,
                                         const std::optional<std::string>& title,
                                         std::optional<std::int64_t> share_status) {
  if (!item_type) return std::nullopt;
  const std::int64_t action = group_action_type.value_or(0);
  GroupEvent event;
  switch (*item_type) {
    case 1:  // a member changes; other_handle names them
      if (action != 0 && action != 1) return std::nullopt;
      event.kind = action == 0 ? "added" : "removed";
      event.member = member;
      return event;
    case 2:  // the name changes; group_title holds the new one
      event.kind = "renamed";
      event.title = title;
      return event;
    case 3:  // the sender leaves, or changes or removes the group's photo
      if (action < 0 || action > 2) return std::nullopt;
      event.kind = action == 0 ? "left" : action == 1 ? "photo_changed" : "photo_removed";
      return event;
    case 4:  // the sender starts (share_status 0) or stops sharing their location
      event.kind = share_status.value_or(0) == 0 ? "location_started" : "location_stopped";
      return event;
    case 5:  // the sender kept an audio message, which would otherwise expire
      event.kind = "audio_kept";
      return event;
    case 6:
      event.kind = "shareplay";
      return event;
    default:
      return std::nullopt;
  }
}

std::string app_name_of(std::string_view bundle_id) {
  std::string_view id = bundle_id;
  if (const auto colon = id.rfind(':'); colon != std::string_view::npos) id = id.substr(colon + 1);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= id.size();) {
    const auto dot = std::min(id.find('.', start), id.size());
    if (dot > start) parts.push_back(id.substr(start, dot - start));
    start = dot + 1;
  }
  std::string_view name;
  while (!parts.empty() && name.empty()) {
    name = parts.back();
    parts.pop_back();
    for (const std::string_view suffix :
         {"MessagesExtension", "MessageExtension", "Extension", "BalloonProvider", "Provider", "Plugin"}) {
      if (name.ends_with(suffix)) {
        name.remove_suffix(suffix.size());
        break;
      }
    }
  }
  if (name.empty()) return std::string(bundle_id);
  std::string words;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool capital = c >= 'A' && c <= 'Z';
    const bool after_lower = i > 0 && name[i - 1] >= 'a' && name[i - 1] <= 'z';
    if (capital && after_lower) words += ' ';
    words += c;
  }
  return words;
}

std::optional<AppMessage> app_message_of(const std::optional<std::string>& bundle_id,
                                         const std::optional<std::string>& text,
                                         const std::optional<std::vector<std::uint8_t>>& payload) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBC";  // U+FFFC
  if (!bundle_id || bundle_id->empty()) return std::nullopt;
  if (text && !text->empty() && util::trim(*text) != replacement) return std::nullopt;
  AppMessage app{*bundle_id, app_name_of(*bundle_id), std::nullopt, std::nullopt};
  if (!payload) return app;
  auto read = read_app_payload(*payload);
  if (read.name) app.name = std::move(*read.name);
  if (read.text) {
    // The payload's own text already says what its caption and subcaption say.
    app.caption = std::move(read.text);
  } else if (read.caption) {
    app.caption = std::move(read.caption);
    app.subcaption = std::move(read.subcaption);
  } else {
    app.caption = std::move(read.subcaption);
  }
  return app;
}

std::string app_message_line(const AppMessage& app) {
  if (!app.caption) return app.name;
  std::string line = app.caption->starts_with(app.name) ? *app.caption : app.name + ": " + *app.caption;
  if (app.subcaption) line += " \u2013 " + *app.subcaption;
  return line;
}

std::optional<std::string> searched_text(std::optional<std::string> text, const std::optional<std::string>& bundle_id,
                                         const std::optional<std::vector<std::uint8_t>>& payload) {
  if (const auto app = app_message_of(bundle_id, text, payload)) return app_message_line(*app);
  return text;
}

namespace {

// A part's name in `otr`: a decimal number as the phone writes one ("0", "17"; never "07").
std::optional<std::uint64_t> part_number(std::string_view name) {
  if (name.empty() || name.size() > 19 || (name.size() > 1 && name.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

SummaryParts summary_parts(std::span<const std::uint8_t> summary) {
  SummaryParts parts;
  auto document = backup::PlistDocument::parse(summary);
  if (!document) return parts;
  const auto root = document->root();
  parts.has_edit_history = root.get("ec").is_dict();
  std::unordered_set<std::uint64_t> retracted;
  for (const auto& part : root.get("rp").elements()) {
    if (const auto number = part.unsigned_integer()) retracted.insert(*number);
  }
  if (retracted.empty()) return parts;
  // `otr` names the parts "0", "1", … in order; a summary without it has only the parts unsent.
  // One walk of its entries, then the names in order: looking each part up by name would search
  // the dictionary once per part.
  std::vector<std::uint64_t> named;
  for (const auto& [name, range] : root.get("otr").entries()) {
    if (const auto number = part_number(name)) named.push_back(*number);
  }
  std::sort(named.begin(), named.end());
  std::size_t remaining = 0;
  std::uint64_t next = 0;
  for (const auto number : named) {
    if (number < next) continue;  // the same name twice
    if (number > next) break;     // the parts end at the first one missing
    if (!retracted.contains(number)) ++remaining;
    ++next;
  }
  parts.some_unsent = remaining > 0;
  parts.all_unsent = remaining == 0;
  return parts;
}

std::string reaction_target_guid(std::string_view guid) {
  if (guid.size() < 2) return std::string(guid);
  if (guid.starts_with("p:")) {
    const std::string_view rest = guid.substr(2);
    const auto slash = rest.find('/');
    return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
  }
  if (guid.size() == 2) return std::string(guid);
  if (guid.starts_with("bp:")) return std::string(guid.substr(3));
  return std::string(guid);
}

std::optional<Reaction> reaction_of(std::optional<std::int64_t> associated_type,
                                    const std::optional<std::string>& associated_guid,
                                    const std::optional<std::string>& associated_emoji) {
  if (!associated_type) return std::nullopt;
  const std::int64_t type = *associated_type;
  std::int64_t index = 0;
  if (type >= 2000 && type <= 2007) {
    index = type - 2000;
  } else if (type >= 3000 && type <= 3007) {
    index = type - 3000;
  } else {
    return std::nullopt;
  }
  Reaction reaction;
  reaction.kind = reaction_kinds[static_cast<std::size_t>(index)];
  reaction.is_removal = type >= 3000;
  if (reaction.kind == "emoji" && associated_emoji && !associated_emoji->empty()) reaction.emoji = associated_emoji;
  if (associated_guid) reaction.target_message_guid = reaction_target_guid(*associated_guid);
  return reaction;
}

MessageKind classify_message(const MessageKindColumns& columns, const std::optional<std::string>& text) {
  MessageKind kind;
  kind.reaction = reaction_of(columns.associated_type, columns.associated_guid, columns.associated_emoji);
  kind.event = group_event_of(columns.item_type, columns.group_action_type, columns.other_handle, columns.group_title,
                              columns.share_status);
  const SummaryParts& parts = columns.summary;
  // Phones put a summary on most rows, events included: only a retraction removes a message.
  // date_retracted alone does not say which parts went: a part that remains keeps the message.
  kind.was_removed = !kind.event && (parts.all_unsent ||
                                     (columns.date_retracted && *columns.date_retracted != 0 && !parts.some_unsent));
  kind.partly_unsent = !kind.event && !kind.was_removed && parts.some_unsent;
  // An unsend is stamped with date_edited too; without an edit history it is no edit.
  kind.was_edited = columns.date_edited && *columns.date_edited != 0 && !kind.was_removed &&
                    (parts.has_edit_history || !(parts.some_unsent || parts.all_unsent));
  if (!kind.event) kind.app = app_message_of(columns.balloon_bundle_id, text, columns.payload_data);
  return kind;
}

}  // namespace vlm::messages
