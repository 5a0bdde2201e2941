/*
 * Asks a Messages database which optional columns, tables and indexes it has, builds SQL tests
 * that fit the answer, and turns stored dates into Unix milliseconds. The schema probe comes
 * first: the SQL builders read its flags and name a column only when its flag is set, since SQLite
 * refuses to prepare a statement that names an absent column. A probe stops at its first error and
 * hands back the text. Dates take a separate path: the backup's iOS version picks a unit, which
 * the conversion overrides for small values.
 */
#include "messages/sms_schema.hpp"

#include <string_view>
#include <vector>

namespace vlm::messages {

namespace {

// The column names of a table in row order (none when the table does not exist).
std::expected<std::vector<std::string>, std::string> column_names(const util::SqliteConnection& connection,
                                                                  std::string_view pragma) {
  auto statement = connection.prepare(pragma);
  if (!statement) return std::unexpected(statement.error());
  std::vector<std::string> names;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // Column 0 of table_info is the column's position in the table; its name is in column 1.
    auto name = statement->text_if_text(1);
    if (!name) return std::unexpected(std::string("PRAGMA table_info: a column name is not text"));
    names.push_back(std::move(*name));
  }
  return names;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& candidate : names) {
    if (candidate == name) return true;  // whole and byte for byte: letter case matters
  }
  return false;
}

}  // namespace

// Reads each table's column list once and answers the flags from it in memory. A missing message
// table gives an empty list, so its flags come out false and the probe still succeeds.
std::expected<SmsSchema, std::string> probe_sms_schema(const util::SqliteConnection& connection) {
  auto message_columns = column_names(connection, "PRAGMA table_info(message)");
  if (!message_columns) return std::unexpected(message_columns.error());

  // Counting in sqlite_master makes an absent table a plain 0, where selecting from the table
  // itself would fail.
  auto count = connection.prepare(
      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='chat_recoverable_message_join'");
  if (!count) return std::unexpected(count.error());
  auto row = count->step();
  if (!row) return std::unexpected(row.error());
  const auto tables = *row ? count->int64_if_integer(0) : std::nullopt;
  if (!tables) return std::unexpected(std::string("Query returned no rows"));

  auto join_columns = column_names(connection, "PRAGMA table_info(chat_message_join)");
  if (!join_columns) return std::unexpected(join_columns.error());

  SmsSchema schema;
  schema.has_attributed_body = contains(*message_columns, "attributedBody");
  schema.has_associated_message_type = contains(*message_columns, "associated_message_type");
  schema.has_associated_message_guid = contains(*message_columns, "associated_message_guid");
  schema.has_associated_message_emoji = contains(*message_columns, "associated_message_emoji");
  schema.has_message_summary_info = contains(*message_columns, "message_summary_info");
  schema.has_recoverable_join = *tables > 0;
  schema.has_date_edited = contains(*message_columns, "date_edited");
  schema.has_join_message_date = contains(*join_columns, "message_date");
  // One absent column of the four turns the whole flag off, and has_share_status below with it.
  schema.has_group_events = contains(*message_columns, "item_type") &&
                            contains(*message_columns, "group_action_type") &&
                            contains(*message_columns, "other_handle") && contains(*message_columns, "group_title");
  schema.has_app_messages =
      contains(*message_columns, "balloon_bundle_id") && contains(*message_columns, "payload_data");
  schema.has_share_status = schema.has_group_events && contains(*message_columns, "share_status");
  schema.has_date_retracted = contains(*message_columns, "date_retracted");
  schema.has_schedule = contains(*message_columns, "schedule_type") && contains(*message_columns, "is_sent");
  return schema;
}

std::expected<bool, std::string> has_index_leading_with(const util::SqliteConnection& connection,
                                                        std::string_view table, std::string_view column) {
  // seqno 0 is an index's first column: an index on (a, b) counts for a but not for b. A rowid
  // alias (INTEGER PRIMARY KEY) has no index of its own in this list, so it gives false although
  // SQLite can seek by it.
  auto statement = connection.prepare(
      "SELECT COUNT(*) FROM pragma_index_list(?1) il JOIN pragma_index_info(il.name) ii "
      "WHERE ii.seqno = 0 AND ii.name = ?2");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_text(1, table); !bound) return std::unexpected(bound.error());
  if (auto bound = statement->bind_text(2, column); !bound) return std::unexpected(bound.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  const auto count = *row ? statement->int64_if_integer(0) : std::nullopt;
  if (!count) return std::unexpected(std::string("Query returned no rows"));
  return *count > 0;
}

std::string group_event_test(const SmsSchema& schema, std::string_view prefix) {
  // The constant keeps the caller's statement valid when the columns are absent. Otherwise a NULL
  // group_action_type counts as 0, so item_type 1 with NULL gives 1 and item_type 1 with action 2
  // gives 0. A NULL item_type matches no branch and falls to ELSE 0. The prefix goes into the SQL
  // as it stands, dot included.
  if (!schema.has_group_events) return "0";
  const std::string p(prefix);
  return "(CASE WHEN (" + p + "item_type = 1 AND IFNULL(" + p + "group_action_type, 0) IN (0, 1)) OR " + p +
         "item_type = 2 OR (" + p + "item_type = 3 AND IFNULL(" + p + "group_action_type, 0) IN (0, 1, 2)) OR " + p +
         "item_type IN (4, 5, 6) THEN 1 ELSE 0 END)";
}

std::string scheduled_test(const SmsSchema& schema, std::string_view prefix) {
  if (!schema.has_schedule) return "0";
  const std::string p(prefix);
  // A NULL is_sent counts as not sent yet.
  return "(" + p + "schedule_type = 2 AND IFNULL(" + p + "is_sent, 0) = 0)";
}

bool dates_in_seconds(const backup::OpenBackup& backup) {
  const auto version = backup::backup_ios_major_version(backup.dir);
  // An unknown version gives false, so sms_date_unit then falls back to nanoseconds.
  return version && *version < 11;
}

std::optional<UnixMs> sms_date_to_ms(std::optional<std::int64_t> stored, DateUnit unit) {
  if (!stored || *stored == 0) return std::nullopt;
  constexpr std::int64_t seconds_below = 100'000'000'000;
  // The bounds themselves are outside: exactly 10^11 keeps the caller's unit. With nanoseconds
  // given, 500,000,000 is still read as seconds and becomes 500,000,000,000 ms, plus the epoch
  // 1,478,307,200,000; the nanosecond value 500,000,000,000,000,000 ends at the same instant.
  if (*stored<seconds_below&& * stored> - seconds_below) unit = DateUnit::seconds;
  // Built-in integer division truncates toward zero, as the rule wants.
  std::int64_t ms = *stored / 1'000'000;
  // Only a caller's own seconds unit can overflow here, since values switched to seconds above
  // stay below 10^14 once multiplied.
  if (unit == DateUnit::seconds && __builtin_mul_overflow(*stored, std::int64_t{1000}, &ms)) return std::nullopt;
  // A value no phone can write (beyond ±292 million years) is no date rather than a wrapped one.
  if (__builtin_add_overflow(ms, apple_epoch_ms, &ms)) return std::nullopt;
  return ms;
}

}  // namespace vlm::messages
