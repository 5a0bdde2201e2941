// The schema probe against every generation the phones wrote, and the date rule for both units.

#include <gtest/gtest.h>

#include "messages/backup_databases.hpp"
#include "messages/sms_schema.hpp"
#include "messages_test_support.hpp"

namespace vlm::messages {
namespace {

using namespace testing;

// Uses EXPECT because ASSERT needs a function that returns void. A failed probe is recorded and an
// empty schema returned, so the caller's own checks still run.
SmsSchema probe_file(const fs::path& file) {
  auto connection = open_immutable(file);
  EXPECT_TRUE(connection) << connection.error();
  auto schema = probe_sms_schema(*connection);
  EXPECT_TRUE(schema) << schema.error();
  return schema.value_or(SmsSchema{});
}

TEST(SmsSchemaProbe, FindsTheOptionalPartsOfEveryGeneration) {
  Sandbox sandbox;
  for (const auto generation : every_generation) {
    SCOPED_TRACE(fixtures::ios_version_of(generation));
    auto files = fixtures::build_sms_db(phone_messages(generation));
    ASSERT_TRUE(files) << files.error();
    // The version is part of the name, so each generation gets a database file of its own in the
    // shared sandbox.
    const fs::path file = sandbox.root() / ("sms-" + std::string(fixtures::ios_version_of(generation)) + ".db");
    ASSERT_TRUE(fixtures::write_database_files(*files, file));
    const auto expected = fixtures::columns_of(generation);
    const SmsSchema schema = probe_file(file);
    EXPECT_EQ(schema.has_attributed_body, expected.attributed_body);
    // One expected flag covers both the type and the guid column, as the fixtures add these two
    // together.
    EXPECT_EQ(schema.has_associated_message_type, expected.associated_type_and_guid);
    EXPECT_EQ(schema.has_associated_message_guid, expected.associated_type_and_guid);
    EXPECT_EQ(schema.has_associated_message_emoji, expected.associated_emoji);
    EXPECT_EQ(schema.has_message_summary_info, expected.summary_info);
    EXPECT_EQ(schema.has_date_edited, expected.date_edited);
    EXPECT_EQ(schema.has_recoverable_join, expected.recoverable_join);
    EXPECT_EQ(schema.has_join_message_date, expected.join_message_date);
  }
}

TEST(SmsSchemaProbe, CountsTablesNotRowsAndComparesNamesExactly) {
  Sandbox sandbox;
  const fs::path file = sandbox.root() / "odd.db";
  // No table gets a row, yet the recoverable join must be found. `attributedbody` and
  // `Date_Edited` differ from the real names only in case; SQLite would accept them in a query, so
  // the probe has to compare the names itself.
  run_sql(file,
          "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, attributedbody BLOB, Date_Edited INTEGER,"
          " associated_message_type INTEGER);"
          "CREATE TABLE chat_recoverable_message_join (chat_id INTEGER, message_id INTEGER);"
          "CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER);");
  const SmsSchema schema = probe_file(file);
  EXPECT_FALSE(schema.has_attributed_body);
  EXPECT_FALSE(schema.has_date_edited);
  EXPECT_TRUE(schema.has_associated_message_type);
  EXPECT_FALSE(schema.has_associated_message_guid);
  EXPECT_TRUE(schema.has_recoverable_join);
  EXPECT_FALSE(schema.has_join_message_date);
}

// Missing message tables are not an error: probe_file expects the probe to succeed, and the result
// must equal a default schema.
TEST(SmsSchemaProbe, ADatabaseWithoutTablesHasNoOptionalParts) {
  Sandbox sandbox;
  const fs::path file = sandbox.root() / "bare.db";
  run_sql(file, "CREATE TABLE other (x INTEGER);");
  EXPECT_EQ(probe_file(file), SmsSchema{});
}

TEST(SmsDates, ConvertBothUnits) {
  // The start of 2001 in Unix milliseconds, from which stored dates count.
  constexpr std::int64_t epoch = 978'307'200'000;
  struct Case {
    std::optional<std::int64_t> stored;
    DateUnit unit;
    std::optional<std::int64_t> ms;
  };
  // Zero and NULL mean no date in either unit. The values around 10^11 show the switch:
  // 99'999'999'999 is taken as seconds and multiplied by 1000, while 100'000'000'000 is taken as
  // nanoseconds and divided by 10^6, giving 100'000 ms.
  const Case cases[] = {
      {std::nullopt, DateUnit::seconds, std::nullopt},
      {std::nullopt, DateUnit::nanoseconds, std::nullopt},
      {0, DateUnit::seconds, std::nullopt},
      {0, DateUnit::nanoseconds, std::nullopt},
      {1, DateUnit::seconds, epoch + 1000},
      {-1, DateUnit::seconds, epoch - 1000},
      // Below 10^11 a stored date is seconds whatever the unit: as nanoseconds it would fall in
      // the first two minutes of 2001, where a mislabelled version puts every date.
      {1, DateUnit::nanoseconds, epoch + 1000},
      {-1, DateUnit::nanoseconds, epoch - 1000},
      {base_date, DateUnit::nanoseconds, unix_ms_of_message(1)},
      {99'999'999'999, DateUnit::nanoseconds, epoch + 99'999'999'999'000},
      {100'000'000'000, DateUnit::nanoseconds, epoch + 100'000},
      // One and a half milliseconds beyond the bound before 2001 truncates toward zero.
      {-100'001'500'000, DateUnit::nanoseconds, epoch - 100'001},
      {base_date, DateUnit::seconds, unix_ms_of_message(1)},
      {base_date * 1'000'000'000, DateUnit::nanoseconds, unix_ms_of_message(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "NULL");
    EXPECT_EQ(sms_date_to_ms(c.stored, c.unit), c.ms);
  }
}

TEST(SmsDates, TheUnitFollowsTheBackupsIosVersion) {
  Sandbox sandbox;
  struct Case {
    std::optional<std::string> version;  // none: no Info.plist
    bool seconds;
  };
  // Versions have to be compared as numbers: as text, "9.3.5" sorts after "11.0". A version that
  // is no number, or none at all, falls to nanoseconds.
  const Case cases[] = {{"9.3.5", true}, {"10.3.3", true}, {"11.0", false},
                        {"18.1", false}, {"ten", false},   {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.value_or("no Info.plist"));
    auto builder = phone_builder();
    builder.ios_version(c.version.value_or("17.0"));
    // The builder has been given 17.0 even in this case; leaving out Info.plist is what hides the
    // version from the reader.
    if (!c.version) builder.defects({.omit_info_plist = true});
    // The message table is empty, so the unit can only come from the backup's version and not from
    // stored dates.
    builder.add_sms_db(sqlite_image("CREATE TABLE message (ROWID INTEGER PRIMARY KEY);"));
    const fs::path dir = write_live_backup(sandbox, builder);
    const auto backup = open_phone_backup(dir);
    EXPECT_EQ(dates_in_seconds(backup), c.seconds);
    EXPECT_EQ(sms_date_unit(backup), c.seconds ? DateUnit::seconds : DateUnit::nanoseconds);
    // Removes this case's backup so that the next one starts without it.
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace vlm::messages
