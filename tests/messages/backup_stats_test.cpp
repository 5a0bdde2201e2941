// The five figures of a backup for every generation, and what they leave out.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include <fmt/core.h>

#include "messages/search_index.hpp"
#include "util/atomic_file.hpp"
#include "util/sqlite.hpp"

#include "messages/backup_stats.hpp"
#include "messages_test_support.hpp"

namespace vlm::messages {
namespace {

using namespace testing;

TEST(BackupStatistics, FiguresOfEveryGeneration) {
  // In a chat: messages 1 to 14 (12 only through the recoverable table); 15 belongs to no chat.
  // Reactions 3, 5 and 7 are left out where the generation knows them; 14 has no date.
  struct Case {
    SmsGeneration generation;
    BackupStats stats;
  };
  // Attachments and the date range are the same for every generation, so only the chats and
  // messages vary. The range ends at message 13 because message 14 has no date.
  const auto stats = [](std::uint64_t chats, std::int64_t messages) {
    return BackupStats{chats, messages, 4, unix_ms_of_message(1), unix_ms_of_message(13)};
  };
  // From 14 messages, iOS 16 and 18 lose the three reactions and count 11. iOS 10 and 14 also lack
  // message 12 and count 10. iOS 9 lacks message 12 but takes the reactions for ordinary messages,
  // which gives 13. The third chat counts from iOS 16 on.
  const Case cases[] = {
      {SmsGeneration::ios9, stats(2, 13)},  {SmsGeneration::ios10, stats(2, 10)}, {SmsGeneration::ios14, stats(2, 10)},
      {SmsGeneration::ios16, stats(3, 11)}, {SmsGeneration::ios18, stats(3, 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fixtures::ios_version_of(c.generation));
    Sandbox sandbox;
    const auto dir = write_phone_backup(sandbox, c.generation);
    auto figures = compute_backup_stats(open_phone_backup(dir));
    ASSERT_TRUE(figures) << figures.error();
    // The figures are also printed as JSON, so a failure can be read at a glance.
    EXPECT_EQ(*figures, c.stats) << Json(*figures).dump();
  }
}

TEST(BackupStatistics, AnEmptyDatabaseStillCountsItsAttachmentLinks) {
  Sandbox sandbox;
  fixtures::SmsDbDescription d;
  d.generation = SmsGeneration::ios18;
  // This chat has a participant but no message, and a chat without messages is not counted.
  d.chats = {fixtures::SmsChat{.id = 1, .participants = {std::string(ann)}}};
  // Messages outside any chat, each with an attachment; the plug-in payloads in any letter case
  // are not counted, a name that only contains the suffix is.
  const char* names[] = {"~/Library/SMS/Attachments/a/1/x.pluginPayloadAttachment",
                         "~/Library/SMS/Attachments/a/2/x.PLUGINPAYLOADATTACHMENT",
                         "~/Library/SMS/Attachments/a/3/x.pluginPayloadAttachment.jpg", nullptr};
  std::int64_t id = 0;
  for (const char* name : names) {
    // The message gets a date but no chat, so the missing date range below comes from its standing
    // outside every chat and not from a missing date.
    fixtures::SmsMessage m;
    m.id = ++id;
    m.text = "outside";
    m.date = base_date;
    // The null entry becomes an attachment without any file name, which still counts: nothing
    // shows it to be a plug-in payload.
    m.attachments = {fixtures::SmsAttachment{name ? std::optional<std::string>(name) : std::nullopt, "image/jpeg", {}}};
    d.messages.push_back(m);
  }
  const auto dir = write_backup_of(sandbox, d, Encryption::plain, std::nullopt);
  auto figures = compute_backup_stats(open_phone_backup(dir));
  ASSERT_TRUE(figures) << figures.error();
  // Of the four links, the two payload names drop out; the ".jpg" name and the nameless one
  // remain, which makes 2.
  EXPECT_EQ(*figures, (BackupStats{0, 0, 2, std::nullopt, std::nullopt}));
  // The JSON is compared as text, so the order of the keys and the explicit nulls for absent dates
  // are held fixed too.
  EXPECT_EQ(Json(*figures).dump(),
            R"({"chat_count":0,"message_count":0,"attachment_count":2,"earliest_ms":null,"latest_ms":null})");
}

TEST(BackupStatistics, ABackupWithoutSmsDbFails) {
  Sandbox sandbox;
  // The builder gets no database at all, and the reader must report that instead of answering with
  // zeros.
  const auto dir = write_live_backup(sandbox, phone_builder());
  auto figures = compute_backup_stats(open_phone_backup(dir));
  ASSERT_FALSE(figures);
  EXPECT_EQ(figures.error(), "No Messages database (sms.db) found in this backup.");
}

// Every file below the folder with its bytes, to see that nothing there was written.
std::map<std::string, Bytes> contents_below(const fs::path& folder) {
  // Unlike a snapshot with times, this compares names and bytes alone.
  std::map<std::string, Bytes> contents;
  for (const auto& name : files_below(folder)) {
    if (fs::is_regular_file(folder / name)) contents[name] = read_bytes(folder / name);
  }
  return contents;
}

TEST(BackupStatistics, KeptFiguresEqualAFreshCountAndFollowChangesOfSmsDb) {
  // Both kinds are run because the source of the figures is reached differently: an encrypted
  // sms.db has to be decrypted before it can be counted.
  for (const auto encryption : {Encryption::plain, Encryption::encrypted}) {
    SCOPED_TRACE(encryption == Encryption::plain ? "plain" : "encrypted");
    Sandbox sandbox;
    const auto dir = write_phone_backup(sandbox, SmsGeneration::ios18, encryption);
    const auto before = contents_below(dir);
    {
      const auto backup = open_phone_backup(dir, encryption);
      // The fresh count comes first as the yardstick. The first kept call then has nothing stored
      // to rely on, while the second can answer from what the first one stored.
      auto fresh = compute_backup_stats(backup);
      ASSERT_TRUE(fresh) << fresh.error();
      auto kept = kept_backup_stats(backup);
      ASSERT_TRUE(kept) << kept.error();
      EXPECT_EQ(*kept, *fresh);
      auto again = kept_backup_stats(backup);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(*again, *fresh);

      // The second answer came from the kept file: a figure changed there is what it gives.
      auto stamp = sms_db_stamp(backup);
      ASSERT_TRUE(stamp) << stamp.error();
      auto path = kept_stats_path(backup, stamp->source);
      ASSERT_TRUE(path) << path.error();
      ASSERT_TRUE(fs::exists(*path));
      EXPECT_NE(path->parent_path(), dir);
      {
        // The inner scope closes this connection before the figures are asked for again, so the
        // change is complete and no handle of the test is left on the file.
        auto kept_file = util::SqliteConnection::open(*path, util::SqliteOpenMode::read_write);
        ASSERT_TRUE(kept_file) << kept_file.error();
        // The value lies far from any count the fixture can give, so meeting it again proves that
        // the answer was read and not counted.
        ASSERT_TRUE(kept_file->exec("UPDATE figures SET v = 12345 WHERE k = 'message_count'"));
      }
      auto tampered = kept_backup_stats(backup);
      ASSERT_TRUE(tampered) << tampered.error();
      EXPECT_EQ(tampered->message_count, 12345);
    }
    EXPECT_EQ(contents_below(dir), before) << "the backup's own files were written";

    // A new sms.db (more messages, one more conversation) is counted afresh and kept again.
    auto grown = phone_messages(SmsGeneration::ios18);
    // Chat 9 gets the five messages 100 to 104, so both the number of chats and the number of
    // messages differ from the stored figures.
    grown.chats.push_back(fixtures::SmsChat{.id = 9, .participants = {"+15559990000"}});
    for (std::int64_t id = 100; id < 105; ++id) {
      fixtures::SmsMessage m;
      m.id = id;
      m.guid = guid_of_message(id);
      m.text = "new " + std::to_string(id);
      m.handle = "+15559990000";
      m.date = base_date + 100'000 + id;
      m.chats = {9};
      grown.messages.push_back(std::move(m));
    }
    // Writing with the same sandbox replaces the backup in the same folder, so the figures stored
    // for the old sms.db are still around when the new one is read.
    write_backup_of(sandbox, grown, encryption);
    const auto backup = open_phone_backup(dir, encryption);
    auto fresh = compute_backup_stats(backup);
    ASSERT_TRUE(fresh) << fresh.error();
    auto kept = kept_backup_stats(backup);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, *fresh);
    // The altered figure belonged to the earlier sms.db, so its return would mean that stored
    // figures outlived their source.
    EXPECT_NE(kept->message_count, 12345);
    auto again = kept_backup_stats(backup);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *fresh);
  }
}

// Writes `bytes` over the file, which must keep its size, and puts its modification time back.
void overwrite_keeping_size_and_time(const fs::path& file, const std::string& bytes) {
  // The time has to be read before the write, as writing sets a new one.
  const auto time = fs::last_write_time(file);
  // A size that differs ends the helper here, with the file still untouched.
  ASSERT_EQ(bytes.size(), fs::file_size(file));
  vlm::testing::write_file(file, bytes);
  fs::last_write_time(file, time);
  ASSERT_EQ(fs::last_write_time(file), time);
}

// Runs `sql` on sms.db in place, as an editor would: through a rollback-journal copy (which counts
// the change in the header), the WAL-mode bytes of the header put back.
void edit_database_in_place(const fs::path& database, const fs::path& scratch, const std::string& sql) {
  // The copy stands alone, without the log, so the statement sees only the rows of the main
  // database file.
  const fs::path copy = scratch / "edited.db";
  fs::copy_file(database, copy, fs::copy_options::overwrite_existing);
  // The journal mode has to change before the edit runs, since it decides how the edit is
  // committed.
  run_sql(copy, "PRAGMA journal_mode = DELETE; " + sql);
  std::string bytes = util::read_file(copy).value();
  const std::string original = util::read_file(database).value();
  // Bytes 18 and 19 of an SQLite header are the write and read versions, which tell WAL mode from
  // rollback mode. Leaving the copy's values would change the mode of the database, and a log
  // beside it would no longer be used.
  bytes.replace(18, 2, original.substr(18, 2));
  overwrite_keeping_size_and_time(database, bytes);
}

// Changes one byte of the log's header: its checksum no longer matches, so SQLite reads no frame of it.
void edit_log_header(const fs::path& wal, std::size_t offset) {
  std::string bytes = util::read_file(wal).value();
  // Flipping the lowest bit always yields a different byte and keeps the length. The offsets used
  // below, 12 and 16, both lie in the first 24 bytes of the log's header, which its checksum
  // covers.
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
  overwrite_keeping_size_and_time(wal, bytes);
}

TEST(BackupStatistics, KeptFiguresFollowEditsThatKeepSizesAndTimes) {
  // One hour earlier in seconds, turned into the form this generation stores. In the figures it
  // appears as 3,600,000 milliseconds.
  const std::int64_t earlier = fixtures::stored_sms_date(SmsGeneration::ios18, base_date - 3600);
  const std::string earlier_first = fmt::format("UPDATE message SET date = {} WHERE ROWID = 1", earlier);
  // Picking the smallest ROWID removes exactly one link, so the attachment count must fall by
  // exactly one.
  const std::string drop_link =
      "DELETE FROM message_attachment_join WHERE ROWID = (SELECT MIN(ROWID) FROM message_attachment_join)";
  // Each case pairs an edit with the change it must cause in the figures. The log's path is empty
  // in cases without a log, and their edits ignore it.
  struct Case {
    const char* what;
    bool with_log;
    std::function<void(const fs::path& database, const fs::path& wal, const fs::path& scratch)> edit;
    std::function<void(BackupStats&)> expected_change;
  };
  const std::vector<Case> cases = {
      {"a date rewritten, no log", false,
       [&](const fs::path& database, const fs::path&, const fs::path& scratch) {
         // Message 1 is the earliest one, so moving it back shifts the start of the range and
         // leaves every other figure alone.
         edit_database_in_place(database, scratch, earlier_first);
       },
       [](BackupStats& stats) { stats.earliest_ms = *stats.earliest_ms - 3'600'000; }},
      {"an attachment link dropped, no log", false,
       [&](const fs::path& database, const fs::path&, const fs::path& scratch) {
         edit_database_in_place(database, scratch, drop_link);
       },
       [](BackupStats& stats) { --stats.attachment_count; }},
      {"an attachment link dropped beside a log", true,
       [&](const fs::path& database, const fs::path&, const fs::path& scratch) {
         edit_database_in_place(database, scratch, drop_link);
       },
       [](BackupStats& stats) { --stats.attachment_count; }},
      {"the log's salt rewritten", true,
       [](const fs::path&, const fs::path& wal, const fs::path&) { edit_log_header(wal, 16); },
       [](BackupStats& stats) {
         // With its frames ignored the log no longer contributes message 16: one message fewer,
         // and the latest date falls back to that of message 13.
         --stats.message_count;
         stats.latest_ms = unix_ms_of_message(13);
       }},
      {"the log's checkpoint sequence rewritten", true,
       [](const fs::path&, const fs::path& wal, const fs::path&) { edit_log_header(wal, 12); },
       [](BackupStats& stats) {
         --stats.message_count;
         stats.latest_ms = unix_ms_of_message(13);
       }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    Sandbox sandbox;
    const auto dir = test.with_log ? write_backup_of(sandbox, messages_with_log(SmsGeneration::ios18))
                                   : write_phone_backup(sandbox, SmsGeneration::ios18);
    // One open backup serves the whole case, so the edit has to be noticed without opening the
    // backup again.
    const auto backup = open_phone_backup(dir);
    auto stamp = sms_db_stamp(backup);
    ASSERT_TRUE(stamp) << stamp.error();
    auto found_wal =
        backup::find_backup_file(backup, backup::home_domain, std::string(backup::sms_db_relative_path) + "-wal");
    ASSERT_TRUE(found_wal) << found_wal.error();
    // This confirms that the fixture has a log exactly where the case says so; otherwise an edit
    // would be aimed at the wrong file.
    ASSERT_EQ(found_wal->has_value(), test.with_log);
    const fs::path wal = found_wal->value_or(fs::path());

    // This call stores the figures that the edit below makes outdated.
    auto before = kept_backup_stats(backup);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(before->latest_ms, unix_ms_of_message(test.with_log ? 16 : 13));
    test.edit(stamp->source, wal, sandbox.root());
    auto after_stamp = sms_db_stamp(backup);
    ASSERT_TRUE(after_stamp) << after_stamp.error();
    // The case proves something only while the stamp is unchanged: sizes and times then give no
    // hint, and the difference has to be found in the content.
    ASSERT_EQ(after_stamp->stamp, stamp->stamp) << "the edit changed a size or a time";

    BackupStats expected = *before;
    test.expected_change(expected);
    // The fresh count shows first that the edit had the intended effect. Only then does the kept
    // answer, which must match it, say anything about outdated figures.
    auto fresh = compute_backup_stats(backup);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(*fresh, expected) << Json(*fresh).dump();
    auto kept = kept_backup_stats(backup);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, expected) << Json(*kept).dump();
  }
}

}  // namespace
}  // namespace vlm::messages
