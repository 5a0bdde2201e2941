// Databases crafted never to finish, or to make values of hundreds of megabytes on reading: a view
// over an endless recursive query in place of sms.db's message or Manifest.db's Files, a message
// table that computes its rich bodies, and a stored value past the length limit. Through the real
// dispatcher in vlm-invoke, every command that reads them answers with a clear error within the
// run's time guard, and neither an archive nor an import folder is left behind.

#include <gtest/gtest.h>

#include <functional>

#include "archive_ops/create_archive.hpp"
#include "archive_ops_support.hpp"
#include "invoke_session.hpp"
#include "util/sqlite.hpp"

namespace vlm::archive::testing {
namespace {

using vlm::testing::read_bytes;
using vlm::testing::run_sql;
using vlm::testing::write_file;

// Rows of a table that never come: the recursion has no end and its rows all fail the filter.
std::string endless_view(std::string_view name, std::string_view rows) {
  return "ALTER TABLE " + std::string(name) + " RENAME TO " + std::string(rows) + ";CREATE VIEW " + std::string(name) +
         " AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT t.* FROM " + std::string(rows) +
         " t, r WHERE r.n < 0";
}

const std::string endless_messages = endless_view("message", "message_rows");
// The message table made again with attributedBody computed as half a gigabyte.
const std::string computed_bodies =
    "CREATE TABLE message_new (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, text TEXT, handle_id INTEGER, "
    "service TEXT, date INTEGER, is_from_me INTEGER, associated_message_type INTEGER, associated_message_guid TEXT, "
    "attributedBody BLOB GENERATED ALWAYS AS (zeroblob(500000000)) VIRTUAL);"
    "INSERT INTO message_new (ROWID, guid, text, handle_id, service, date, is_from_me) SELECT ROWID, guid, NULL, "
    "handle_id, service, date, is_from_me FROM message;DROP TABLE message;ALTER TABLE message_new RENAME TO message";
const std::string viewed_bodies =
    "ALTER TABLE message RENAME TO message_rows;CREATE VIEW message AS SELECT ROWID, guid, NULL AS text, handle_id, "
    "service, date, is_from_me, associated_message_type, associated_message_guid, zeroblob(500000000) AS "
    "attributedBody FROM message_rows";
// A stored text a little past the limit: no phone writes one, and reading it would hold it whole.
const std::string oversized_text = "UPDATE message SET text = CAST(zeroblob(" +
                                   std::to_string(backup::backup_database_limits.max_value_bytes + 1) +
                                   ") AS TEXT) WHERE ROWID = 1";

struct Case {
  const char* what;
  std::string sms_sql;       // run on sms.db; empty: sms.db stays as written
  std::string manifest_sql;  // run on the plain Manifest.db
  std::string command;
  Json args;
  std::string refusal;  // the error holds it
};

class CraftedDatabases : public ::testing::Test {
 protected:
  // The live backup with its sms.db (the log folded in) and Manifest.db crafted.
  fixtures::WrittenBackup write_crafted(const std::string& sms_sql, const std::string& manifest_sql) const {
    auto written = write_live_backup(sandbox_, Encryption::plain);
    if (!sms_sql.empty()) {
      const auto* sms = written.find(fixtures::home_domain, fixtures::sms_db_path);
      EXPECT_NE(sms, nullptr);
      write_file(sms->stored_path, vlm::testing::text_of(messages::testing::patched_sms_db(live_messages(), sms_sql)));
      if (const auto* wal = written.find(fixtures::home_domain, std::string(fixtures::sms_db_path) + "-wal")) {
        write_file(wal->stored_path, "");
      }
    }
    if (!manifest_sql.empty()) run_sql(written.dir / "Manifest.db", manifest_sql);
    return written;
  }

  void expect_no_archive() const {
    const fs::path device = sandbox_.storage_root() / "archives" / std::string(udid);
    if (!fs::exists(device)) return;
    for (const auto& entry : fs::directory_iterator(device)) ADD_FAILURE() << "left behind: " << entry.path();
  }

  ArchiveSandbox sandbox_;
};

TEST_F(CraftedDatabases, EveryReaderAnswersWithAClearErrorAndLeavesNothing) {
  const std::string not_plain_message = "Unable to open sms.db: its message is not a plain table";
  const std::string not_plain_files = "Manifest.db: its Files is not a plain table";
  const Json chat = Json{{"udid", udid}, {"chatId", messages::testing::ann_imessage_chat}};
  const Json backup = Json{{"udid", udid}};
  const std::vector<Case> cases = {
      {"an endless view as message", endless_messages, "", "list_chats", backup, not_plain_message},
      {"the same in the statistics", endless_messages, "", "backup_stats", backup, not_plain_message},
      {"the same in a conversation", endless_messages, "", "list_messages", chat, not_plain_message},
      {"the same in the archive's recount", endless_messages, "", "archive_backup", backup, not_plain_message},
      {"an endless view as Files", "", endless_view("Files", "file_rows"), "list_chats", backup, not_plain_files},
      {"the same in an archive build", "", endless_view("Files", "file_rows"), "archive_backup", backup,
       not_plain_files},
      {"a view of half-gigabyte bodies", viewed_bodies, "", "list_messages", chat, not_plain_message},
      {"a table computing them", computed_bodies, "", "list_messages", chat, not_plain_message},
      {"a stored text past the limit", oversized_text, "", "list_messages", chat, "string or blob too big"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    write_crafted(test.sms_sql, test.manifest_sql);
    // The run's own guard (two minutes) is the bound: a reader that spun would be killed there.
    const auto output = invoke_session(sandbox_.root(), {{test.command, test.args}});
    ASSERT_EQ(output.answers.size(), 1u);
    const Json& answer = output.answers.front();
    ASSERT_FALSE(answer["ok"].get<bool>()) << answer.dump();
    EXPECT_NE(answer["error"].get<std::string>().find(test.refusal), std::string::npos) << answer.dump();
    expect_no_archive();
  }
}

// A bundle whose sms.db is an endless view: the import refuses it and its work folder goes.
TEST_F(CraftedDatabases, ABundleCarryingAnEndlessSmsDbIsRefusedAndLeavesNothing) {
  const ArchiveSandbox first;
  const auto written = write_live_backup(first, Encryption::plain);
  auto made = create_archive(written.dir, first.storage_root() / "archives" / std::string(udid), udid, std::nullopt);
  ASSERT_TRUE(made) << made.error();
  const fs::path folder = first.archive_dir(udid, made->timestamp);
  const auto* sms = written.find(fixtures::home_domain, fixtures::sms_db_path);
  ASSERT_NE(sms, nullptr);
  const fs::path stored = folder / sms->file_id.substr(0, 2) / sms->file_id;
  ASSERT_TRUE(fs::exists(stored));
  write_file(stored, vlm::testing::text_of(messages::testing::patched_sms_db(live_messages(), endless_messages)));
  if (const auto* wal = written.find(fixtures::home_domain, std::string(fixtures::sms_db_path) + "-wal")) {
    fs::remove(folder / wal->file_id.substr(0, 2) / wal->file_id);
  }
  const fs::path bundle = first.root() / "crafted.velmarinth";
  const auto zipped =
      platform::run_process({"/bin/sh", "-c", "cd \"$0\" && zip -qr \"$1\" .", folder.string(), bundle.string()}, {});
  ASSERT_TRUE(zipped && zipped->exit_code == 0) << (zipped ? zipped->standard_error : zipped.error().message);

  const auto output = invoke_session(sandbox_.root(), {{"import_archive", Json{{"src", bundle.string()}}}});
  ASSERT_EQ(output.answers.size(), 1u);
  const Json& answer = output.answers.front();
  ASSERT_FALSE(answer["ok"].get<bool>()) << answer.dump();
  EXPECT_NE(answer["error"].get<std::string>().find("its message is not a plain table"), std::string::npos)
      << answer.dump();
  expect_no_archive();
  if (fs::exists(sandbox_.storage_root() / "archives")) {
    for (const auto& entry : fs::directory_iterator(sandbox_.storage_root() / "archives")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".import-tmp-")) << entry.path();
    }
  }
}

}  // namespace
}  // namespace vlm::archive::testing
