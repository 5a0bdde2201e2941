#pragma once
// The two rules every sms.db reader applies: which optional columns and tables the database has,
// and how its stored dates become Unix milliseconds.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backup/open_backup.hpp"
#include "util/sqlite.hpp"

namespace vlm::messages {

// Optional parts of sms.db, probed once per operation on that operation's own connection.
struct SmsSchema {
  bool has_attributed_body = false;
  bool has_associated_message_type = false;
  bool has_associated_message_guid = false;
  bool has_associated_message_emoji = false;
  bool has_message_summary_info = false;
  bool has_recoverable_join = false;
  bool has_date_edited = false;
  // chat_message_join.message_date; iOS 10 and older lack it, and chats are then dated by
  // message.date instead.
  bool has_join_message_date = false;
  // Group events: item_type, group_action_type, other_handle and group_title, all four.
  bool has_group_events = false;
  // Messages of apps inside Messages: balloon_bundle_id and payload_data.
  bool has_app_messages = false;
  // Location sharing rows (item_type 4) say with share_status whether it started or stopped.
  bool has_share_status = false;
  // message.date_retracted: set when the sender unsent the whole message.
  bool has_date_retracted = false;
  // "Send Later": schedule_type, with is_sent telling whether the phone has sent it yet.
  bool has_schedule = false;

  bool operator==(const SmsSchema&) const = default;
};

// Runs the probes on the connection and changes nothing; the error is SQLite's text.
std::expected<SmsSchema, std::string> probe_sms_schema(const util::SqliteConnection& connection);

// True when some index of `table` has `column` as its first column, so that rows can be sought by
// it; the error is SQLite's text. Readers that drive a statement from such a column probe first.
std::expected<bool, std::string> has_index_leading_with(const util::SqliteConnection& connection,
                                                        std::string_view table, std::string_view column);

// An SQL expression of the row's columns (named with `prefix`, "m." say): 1 for an event row as
// the message list reads one (a group change, location sharing, a kept audio message, SharePlay),
// else 0. An event is no message: never counted or searched as one.
std::string group_event_test(const SmsSchema& schema, std::string_view prefix);

// An SQL expression: 1 for a "Send Later" message the phone has not sent yet, else 0. It waits to
// be sent, so it is not the conversation's newest message.
std::string scheduled_test(const SmsSchema& schema, std::string_view prefix);

// Unix milliseconds. Counts since 2001-01-01 UTC stay plain int64 where they are read from SQL.
using UnixMs = std::int64_t;

inline constexpr UnixMs apple_epoch_ms = 978'307'200'000;

enum class DateUnit { nanoseconds, seconds };

// The unit as the caches that remember it write it.
constexpr std::string_view date_unit_name(DateUnit unit) {
  return unit == DateUnit::seconds ? "seconds" : "nanoseconds";
}

// True when the backup's iOS major version is known and below 11: its dates count seconds.
bool dates_in_seconds(const backup::OpenBackup& backup);
inline DateUnit sms_date_unit(const backup::OpenBackup& backup) {
  return dates_in_seconds(backup) ? DateUnit::seconds : DateUnit::nanoseconds;
}

// A stored 0 or NULL is no date; otherwise seconds × 1000 or nanoseconds ÷ 1,000,000 (truncating
// toward zero), plus the 2001 epoch. A value within ±10^11 is seconds whatever the unit: as
// nanoseconds it would be the first two minutes of 2001, and a phone whose version was read
// wrong writes such dates in seconds.
std::optional<UnixMs> sms_date_to_ms(std::optional<std::int64_t> stored, DateUnit unit);

}  // namespace vlm::messages
