// How the readers open a backup's databases: nothing is ever written beside the backup's files,
// rows still in a write-ahead log are read from a private merged copy, and an encrypted backup
// reads the same as a plain one once its keys are at hand.

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "backup/work_dir.hpp"
#include "messages/backup_databases.hpp"
#include "messages/backup_stats.hpp"
#include "messages/contact_card.hpp"
#include "messages/contacts.hpp"
#include "messages/conversations.hpp"
#include "messages/message_list.hpp"
#include "messages_test_support.hpp"

namespace vlm::messages {
namespace {

using namespace testing;

// Every file of the folder with its bytes and last-write time.
std::map<std::string, std::pair<Bytes, fs::file_time_type>> snapshot(const fs::path& folder) {
  // Keys are paths relative to the folder, so two snapshots of one folder compare entry by entry.
  // Directories are skipped, which means a new empty folder would go unnoticed. The write time is
  // kept beside the bytes so that rewriting a file with the same content still shows as a
  // difference.
  std::map<std::string, std::pair<Bytes, fs::file_time_type>> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    files[fs::relative(entry.path(), folder).string()] = {read_bytes(entry.path()), entry.last_write_time()};
  }
  return files;
}

// Runs every reader once.
void read_everything(const backup::OpenBackup& backup) {
  // A failed ASSERT in a helper leaves only the helper, so the calling test goes on to its own
  // checks. Contact 4 is chosen because that card lies in the address book's log, and contact 1
  // because it has a picture.
  ASSERT_TRUE(load_conversations(backup));
  ASSERT_TRUE(load_messages(backup, ann_sms_chat));
  ASSERT_TRUE(load_messages(backup, group_chat));
  ASSERT_TRUE(compute_backup_stats(backup));
  auto map = load_contact_map(backup);
  ASSERT_TRUE(map);
  ASSERT_TRUE(load_contact_detail(backup, 4));
  ASSERT_TRUE(load_contact_avatar(backup, 1));
}

// The fixture holds no state of its own; it only carries the generation that each instance of the
// test runs with.
class DatabaseOpening : public ::testing::TestWithParam<SmsGeneration> {};

// Message 16 exists only in the log, so finding it through three different readers shows that each
// of them sees the merged rows and not just the main database file.
TEST_P(DatabaseOpening, ReadsTheRowsOfTheLogFromAPrivateCopy) {
  Sandbox sandbox;
  const auto dir = write_backup_of(sandbox, messages_with_log(GetParam()));
  const auto backup = open_phone_backup(dir);

  auto list = load_conversations(backup);
  ASSERT_TRUE(list) << list.error();
  // The list must be known to hold something before front() is called, as front() on an empty
  // vector is undefined.
  ASSERT_FALSE(list->empty());
  EXPECT_EQ(list->front().id, ann_sms_chat);
  EXPECT_EQ(list->front().last_message_preview, "Only in the log");
  EXPECT_EQ(list->front().last_message_date_ms, unix_ms_of_message(16));

  // Asked for through Ann's other chat, the list still has to end with the log's message 16.
  auto messages = load_messages(backup, ann_imessage_chat);
  ASSERT_TRUE(messages) << messages.error();
  ASSERT_FALSE(messages->empty());
  EXPECT_EQ(messages->back().id, 16);
  EXPECT_EQ(messages->back().sender, std::string(ann));

  auto stats = compute_backup_stats(backup);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->latest_ms, unix_ms_of_message(16));

  // The merged copy lives in the backup's own work folder, not beside the backup's files.
  auto opened = open_backup_database(backup, BackupDatabase::messages);
  ASSERT_TRUE(opened) << opened.error();
  auto work_dir = backup::decryption_work_dir(dir);
  ASSERT_TRUE(work_dir);
  // The merged file is located by path prefix: it has to sit somewhere below the work folder that
  // belongs to this backup.
  EXPECT_TRUE(opened->file.string().starts_with(work_dir->string())) << opened->file;
}

INSTANTIATE_TEST_SUITE_P(Generations, DatabaseOpening,
                         ::testing::Values(SmsGeneration::ios10, SmsGeneration::ios14, SmsGeneration::ios18),
                         [](const auto& info) { return generation_test_name(info.param); });

TEST(DatabaseOpeningPlain, ReadingLeavesTheBackupFolderAsItWas) {
  // The first pass has no log in either database and the second has one in both, as the address
  // book fixture brings a log unless people_in_wal is set to 0.
  for (const bool with_log : {false, true}) {
    SCOPED_TRACE(with_log ? "with logs" : "without logs");
    Sandbox sandbox;
    auto contacts = phone_contacts();
    if (!with_log) contacts.people_in_wal = 0;
    const auto dir = write_backup_of(
        sandbox, with_log ? messages_with_log(SmsGeneration::ios18) : phone_messages(SmsGeneration::ios18),
        Encryption::plain, contacts);
    // The snapshot is taken before the backup is opened, so a write made by opening it would be
    // caught as well as one made by reading.
    const auto before = snapshot(dir);
    const auto backup = open_phone_backup(dir);
    read_everything(backup);
    read_everything(backup);  // a second round reuses the merged copies
    const auto after = snapshot(dir);
    // Equal sizes together with every old name still being present mean that no file was added and
    // none was removed.
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [name, file] : before) {
      ASSERT_TRUE(after.contains(name)) << name;
      EXPECT_EQ(after.at(name).first, file.first) << name;
      EXPECT_EQ(after.at(name).second, file.second) << name;
    }
    // SQLite puts its shared-memory index and its rollback journal beside the database it opens,
    // under the same name with these endings.
    for (const auto& name : files_below(dir)) {
      EXPECT_FALSE(name.ends_with("-shm") || name.ends_with("-journal")) << name;
    }
    // Without logs the backup's own files are read in place.
    auto opened = open_backup_database(backup, BackupDatabase::messages);
    ASSERT_TRUE(opened);
    // Both outcomes are checked by one line: without logs the opened file must lie below the
    // backup's folder, and with logs it must not.
    EXPECT_EQ(opened->file.string().starts_with(dir.string()), !with_log) << opened->file;
  }
}

TEST(DatabaseOpeningPlain, ANewerLogIsMergedAgain) {
  Sandbox sandbox;
  const auto dir = write_backup_of(sandbox, messages_with_log(SmsGeneration::ios18));
  {
    // This first read leaves a merged copy behind, which is what the second read below could
    // wrongly reuse. The scope ends the first list before the backup is written again.
    auto messages = load_messages(open_phone_backup(dir), ann_sms_chat);
    ASSERT_TRUE(messages);
    EXPECT_EQ(messages->back().text, "Only in the log");
  }
  // The phone wrote on: the next backup's log holds one more message.
  auto d = messages_with_log(SmsGeneration::ios18);
  // The new message is a copy of the log's last one, so it stays in the same chat, and its date 60
  // seconds later puts it at the end of the list.
  auto later = d.messages.back();
  later.id = 17;
  later.guid = guid_of_message(17);
  later.text = "Later still";
  later.date += 60;
  d.messages.push_back(later);
  // Both message 16 and message 17 now belong to the log, so the new message reaches the readers
  // only if the log is merged once more.
  d.messages_in_wal = 2;
  // The same sandbox yields the same folder, so the result is not needed and dir stays valid. A
  // stale merged copy would still end with "Only in the log".
  write_backup_of(sandbox, d);
  auto messages = load_messages(open_phone_backup(dir), ann_sms_chat);
  ASSERT_TRUE(messages) << messages.error();
  EXPECT_EQ(messages->back().text, "Later still");
}

TEST(DatabaseOpeningPlain, ALegacyBackupReadsTheSame) {
  Sandbox sandbox;
  // The builder is used directly here because the format has to be set to legacy before the
  // databases are added.
  auto builder = phone_builder();
  builder.format(fixtures::BackupFormat::legacy);
  ASSERT_TRUE(fixtures::add_messages(builder, messages_with_log(SmsGeneration::ios9)));
  ASSERT_TRUE(fixtures::add_contacts(builder, phone_contacts()));
  const auto dir = write_live_backup(sandbox, builder);
  const auto before = snapshot(dir);
  const auto backup = open_phone_backup(dir);
  ASSERT_TRUE(backup.is_legacy());
  read_everything(backup);

  auto stats = compute_backup_stats(backup);
  ASSERT_TRUE(stats) << stats.error();
  // Without a log this generation counts 13 messages, and the one in the log makes 14, with
  // message 16 as the latest.
  EXPECT_EQ(*stats, (BackupStats{2, 14, 4, unix_ms_of_message(1), unix_ms_of_message(16)}));
  auto messages = load_messages(backup, ann_sms_chat);
  ASSERT_TRUE(messages) << messages.error();
  ASSERT_EQ(messages->size(), 7u);
  EXPECT_EQ(messages->back().text, "Only in the log");
  // Besides the databases, an attachment has to be found in the legacy layout too: its path must
  // resolve to a file with the picture's exact bytes.
  ASSERT_TRUE((*messages)[1].attachments.at(0).path);
  EXPECT_EQ(read_bytes(*(*messages)[1].attachments.at(0).path), jpeg_bytes());
  auto map = load_contact_map(backup);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 3u);
  EXPECT_EQ(snapshot(dir), before);
}

// In a URI, "#" starts the fragment, "?" the query, "&" parts its parameters and "%41" stands for
// "A". A path put into a database URI without escaping would therefore name another file. The
// "100%" case has a percent sign with no hex digits after it.
TEST(DatabaseOpeningPlain, FolderNamesThatMeanSomethingInAUri) {
  Sandbox sandbox;
  const auto written = write_backup_of(sandbox, phone_messages(SmsGeneration::ios18));
  for (const std::string name : {"odd #1 ?x=%41&y", "B\u00e4ckups 100%", "semi;colon"}) {
    SCOPED_TRACE(name);
    const fs::path dir = sandbox.root() / name / std::string(udid);
    // Only the parent is created, as the recursive copy makes the last folder itself.
    fs::create_directories(dir.parent_path());
    fs::copy(written, dir, fs::copy_options::recursive);
    // Copying gives the files new write times, so the reference has to be the copy and not the
    // folder first written.
    const auto before = snapshot(dir);
    const auto backup = open_phone_backup(dir);
    auto list = load_conversations(backup);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->size(), 3u);
    auto map = load_contact_map(backup);
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map->size(), 3u);
    EXPECT_EQ(snapshot(dir), before);
  }
}

// Nothing is read before the threads start, so they compete for the first merge itself and not
// just for a finished copy.
TEST(DatabaseOpeningPlain, ReadersAtOnceShareOneMergedCopy) {
  Sandbox sandbox;
  const auto dir = write_backup_of(sandbox, messages_with_log(SmsGeneration::ios18));
  const auto backup = open_phone_backup(dir);
  std::vector<std::thread> threads;
  // The vectors get their full size up front and each thread writes only to its own slot, so no
  // lock is needed. Failures are stored as text and checked after the join, on the test's own
  // thread.
  std::vector<std::size_t> counts(8, 0);
  std::vector<std::string> errors(8);
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run;
    // the rest is shared by reference.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        auto list = load_messages(backup, ann_sms_chat);
        if (!list) {
          errors[i] = list.error();
          return;
        }
        counts[i] = list->size();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(counts[i], 7u);
  }
  auto work_dir = backup::decryption_work_dir(dir);
  ASSERT_TRUE(work_dir);
  // A name with ".partial" left here would be a merge that was begun and not brought to its final
  // name.
  for (const auto& name : files_below(*work_dir / "merged")) {
    EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
  }
}

TEST(DatabaseOpeningEncrypted, EveryReaderWorksWithTheKeys) {
  Sandbox sandbox;
  const auto dir = write_backup_of(sandbox, messages_with_log(SmsGeneration::ios18), Encryption::encrypted);
  const auto before = snapshot(dir);
  const auto backup = open_phone_backup(dir, Encryption::encrypted);
  read_everything(backup);

  auto list = load_conversations(backup);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(list->front().last_message_preview, "Only in the log");
  auto stats = compute_backup_stats(backup);
  ASSERT_TRUE(stats);
  // The plain count for this generation is 11 messages in 3 chats, and the log's message makes 12,
  // so decryption has to cover the log as well as the database.
  EXPECT_EQ(*stats, (BackupStats{3, 12, 4, unix_ms_of_message(1), unix_ms_of_message(16)}));
  auto map = load_contact_map(backup);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 3u);
  auto card = load_contact_detail(backup, 1);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->display_name, "Ann Lee");
  // The prefix is 23 characters long. A missing picture becomes an empty string, which fails the
  // comparison without ending the test.
  EXPECT_EQ(load_contact_avatar(backup, 2).value_or("").substr(0, 23), "data:image/jpeg;base64,");

  const auto after = snapshot(dir);
  ASSERT_EQ(after.size(), before.size());
  // Only the bytes are compared here, not the write times that the snapshot also holds.
  for (const auto& [name, file] : before) EXPECT_EQ(after.at(name).first, file.first) << name;
}

TEST(DatabaseOpeningPlain, AFileThatIsNoDatabaseFailsTheReader) {
  Sandbox sandbox;
  auto builder = phone_builder();
  builder.add_sms_db(bytes_of("this is not a database, only some bytes of text that fill a page or so"));
  const auto dir = write_live_backup(sandbox, builder);
  auto list = load_conversations(open_phone_backup(dir));
  ASSERT_FALSE(list);
  // SQLite looks at a file's header only when it first needs it, so the failure may surface while
  // opening or from the first query. Both wordings are accepted.
  EXPECT_TRUE(list.error().starts_with("Unable to open sms.db: ") || list.error() == "file is not a database")
      << list.error();
}

}  // namespace
}  // namespace vlm::messages
