// Every kind of generated backup (plain, encrypted, legacy), with its property lists in XML and in
// binary form, opened by identifier and read through to its databases and attachments, the way
// the message readers do it.

#include <gtest/gtest.h>

#include "backup/aes.hpp"
#include "backup/backup_commands.hpp"
#include "backup/backup_keys.hpp"
#include "backup/open_backup.hpp"
#include "backup/work_dir.hpp"
#include "backup_test_support.hpp"
#include "messages/backup_databases.hpp"
#include "support/headless_host.hpp"

namespace vlm::backup {
namespace {

namespace fs = std::filesystem;
using fixtures::PlistFormat;
using testing::Sandbox;

const std::string udid(testing::sample_udid);
const std::string password(testing::sample_password);

enum class Kind { plain, encrypted, legacy };

struct Case {
  Kind kind;
  PlistFormat format;
};

std::string case_name(const Case& c) {
  const char* kind = c.kind == Kind::plain ? "plain" : c.kind == Kind::encrypted ? "encrypted" : "legacy";
  return std::string(kind) + (c.format == PlistFormat::xml ? "_xml" : "_binary");
}

std::vector<std::string> column_texts(const util::SqliteConnection& db, std::string_view sql) {
  auto statement = db.prepare(sql);
  if (!statement) throw std::runtime_error(statement.error());
  std::vector<std::string> out;
  while (true) {
    auto row = statement->step();
    if (!row) throw std::runtime_error(row.error());
    if (!*row) break;
    out.push_back(statement->column_text(0));
  }
  return out;
}

class EndToEnd : public ::testing::TestWithParam<Case> {
 protected:
  EndToEnd() : app_(vlm::testing::HeadlessApp::create()) {}
  ~EndToEnd() override { app_.runtime->shutdown(); }

  void SetUp() override {
    auto builder = testing::sample_backup(udid);
    builder.plist_format(GetParam().format);
    if (GetParam().kind == Kind::encrypted) builder.encrypted(password);
    if (GetParam().kind == Kind::legacy) builder.format(fixtures::BackupFormat::legacy);
    auto written = builder.write(sandbox_.live_dir(udid));
    if (!written) throw std::runtime_error(written.error());
    written_ = std::move(*written);
  }

  const host::AppHandle& app() const { return app_.handle; }
  BackupKeys& store() const { return app_.handle.state<BackupKeys>(); }

  // What the readers see of an opened backup: its three databases and an attachment.
  void expect_readable(const OpenBackup& backup) const {
    auto sms = messages::open_message_db(backup);
    ASSERT_TRUE(sms.has_value()) << sms.error();
    EXPECT_EQ(column_texts(*sms, "SELECT text FROM message ORDER BY ROWID"),
              (std::vector<std::string>{"hello", "world"}));
    auto contacts = messages::open_contacts_db(backup);
    ASSERT_TRUE(contacts.has_value()) << contacts.error();
    EXPECT_EQ(column_texts(*contacts, "SELECT First FROM ABPerson"), std::vector<std::string>{"Ada"});
    auto images = messages::open_contact_images_db(backup);
    ASSERT_TRUE(images.has_value()) << images.error();
    const auto attachment = find_attachment_file(backup, "~/Library/SMS/Attachments/ab/12/X/IMG_0001.HEIC");
    ASSERT_TRUE(attachment.has_value());
    EXPECT_EQ(testing::text_of(testing::read_all(*attachment)), "heic bytes");
    EXPECT_EQ(backup_ios_major_version(backup.dir), 17u);
  }

  Sandbox sandbox_;
  vlm::testing::HeadlessApp app_;
  fixtures::WrittenBackup written_;
};

TEST_P(EndToEnd, OpensByIdentifierAndReadsThrough) {
  const bool encrypted = GetParam().kind == Kind::encrypted;
  if (encrypted) {
    // Locked first, and a wrong password changes nothing.
    EXPECT_EQ(open_backup(app(), udid).error(), locked_backup_text);
    EXPECT_EQ(backup_needs_password(app(), udid), true);
    EXPECT_EQ(unlock_backup(app(), udid, "not the password").error(), "Wrong backup password.");
    EXPECT_EQ(open_backup(app(), udid).error(), locked_backup_text);
    ASSERT_TRUE(unlock_backup(app(), udid, password).has_value());
  } else {
    // Nothing to unlock: the password is refused and nothing is remembered.
    EXPECT_EQ(unlock_backup(app(), udid, password).error(), "This backup has no keybag. Is it actually encrypted?");
    EXPECT_FALSE(store().password(udid).has_value());
  }
  EXPECT_EQ(backup_needs_password(app(), udid), false);

  const auto opened = open_backup(app(), udid);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->dir, sandbox_.live_dir(udid));
  EXPECT_EQ(opened->is_encrypted(), encrypted);
  EXPECT_EQ(opened->is_legacy(), GetParam().kind == Kind::legacy);
  expect_readable(*opened);

  const auto inspection = inspect_backup(app(), udid);
  ASSERT_TRUE(inspection.has_value()) << inspection.error();
  const auto& sms = *written_.find(home_domain, sms_db_relative_path);
  EXPECT_EQ(inspection->sms_db_bytes, sms.contents.size());
  EXPECT_EQ(inspection->sms_db_path,
            (encrypted ? *decryption_work_dir(sandbox_.live_dir(udid)) / sms.file_id : sms.stored_path).string());

  if (encrypted) {
    // With the cached keys gone and the work folder purged, the remembered password alone opens it.
    store().drop_keys(sandbox_.live_dir(udid));
    purge_decryption_work_dirs();
    const auto again = open_backup(app(), udid);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(store().cached_keys(sandbox_.live_dir(udid)).has_value());
    expect_readable(*again);
  }
}

// Without the processor's AES instructions, an encrypted backup is refused with a sentence, not a
// crash; the other kinds need no AES and open as before.
TEST_P(EndToEnd, WithoutAesInstructionsOnlyEncryptedBackupsAreRefused) {
  override_aes_instructions_for_testing(false);
  const auto unlocked = unlock_backup(app(), udid, password);
  const auto opened = open_backup(app(), udid);
  override_aes_instructions_for_testing(std::nullopt);
  if (GetParam().kind == Kind::encrypted) {
    ASSERT_FALSE(unlocked.has_value());
    EXPECT_EQ(unlocked.error(), no_aes_instructions_text);
    EXPECT_FALSE(store().password(udid).has_value());
    EXPECT_EQ(opened.error(), locked_backup_text);
  } else {
    ASSERT_TRUE(opened.has_value()) << opened.error();
    expect_readable(*opened);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EndToEnd,
                         ::testing::Values(Case{Kind::plain, PlistFormat::xml}, Case{Kind::plain, PlistFormat::binary},
                                           Case{Kind::encrypted, PlistFormat::xml},
                                           Case{Kind::encrypted, PlistFormat::binary},
                                           Case{Kind::legacy, PlistFormat::xml},
                                           Case{Kind::legacy, PlistFormat::binary}),
                         [](const auto& info) { return case_name(info.param); });

}  // namespace
}  // namespace vlm::backup
