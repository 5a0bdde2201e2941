// Opening backups by identifier through the storage settings, the key store and its rules, and
// the command bodies, on a headless application.

#include <gtest/gtest.h>

#include <thread>

#include "backup/backup_commands.hpp"
#include "backup/backup_keys.hpp"
#include "backup/open_backup.hpp"
#include "backup/work_dir.hpp"
#include "backup_test_support.hpp"
#include "support/headless_host.hpp"

namespace vlm::backup {
namespace {

namespace fs = std::filesystem;
using fixtures::BackupBuilder;
using testing::Sandbox;

const std::string udid(testing::sample_udid);
const std::string timestamp = "2024-05-01_120000";
// An archive is addressed as the device's identifier, an @ and the timestamp. The store keeps
// passwords under the device's part alone, but keys under each backup's folder.
const std::string archive_id = udid + "@" + timestamp;
const std::string password(testing::sample_password);

// Each test gets its own sandbox and headless application. The sandbox is declared first, so it
// exists before the application starts and is removed only after the application is gone.
class KeyStore : public ::testing::Test {
 protected:
  KeyStore() : app_(vlm::testing::HeadlessApp::create()) {}
  // Runs before the members are destroyed, so the runtime stops while the sandbox's folders are
  // still there.
  ~KeyStore() override { app_.runtime->shutdown(); }

  const host::AppHandle& app() const { return app_.handle; }
  // The same store the command bodies use through the handle, so a test can see what a call left
  // behind, or take something away between two calls.
  BackupKeys& store() const { return app_.handle.state<BackupKeys>(); }

  // Throws on failure, because ASSERT macros cannot be used in a function that returns a value;
  // GoogleTest reports the exception as a failed test.
  fixtures::WrittenBackup write(BackupBuilder builder, const fs::path& dir) const {
    auto written = builder.write(dir);
    if (!written) throw std::runtime_error(written.error());
    return std::move(*written);
  }
  // Every backup written from this has a keybag of its own, even under the same password, so keys
  // from one do not open another. Several tests below rely on that.
  static BackupBuilder encrypted(std::string_view with_password = testing::sample_password) {
    auto builder = testing::sample_backup(udid);
    builder.encrypted(std::string(with_password));
    return builder;
  }

  Sandbox sandbox_;
  vlm::testing::HeadlessApp app_;
};

TEST_F(KeyStore, OpensPlainAndLegacyBackupsByIdentifier) {
  write(testing::sample_backup(udid), sandbox_.live_dir(udid));
  auto legacy = testing::sample_backup(udid);
  legacy.format(fixtures::BackupFormat::legacy);
  write(legacy, sandbox_.archive_dir(udid, timestamp));

  const auto live = open_backup(app(), udid);
  ASSERT_TRUE(live.has_value()) << live.error();
  EXPECT_EQ(live->dir, sandbox_.live_dir(udid));
  EXPECT_FALSE(live->is_encrypted());
  const auto archive = open_backup(app(), archive_id);
  ASSERT_TRUE(archive.has_value()) << archive.error();
  EXPECT_TRUE(archive->is_legacy());
  // Compared as a whole: a result holding an error equals neither true nor false, so this also
  // proves that the call succeeded.
  EXPECT_EQ(backup_needs_password(app(), udid), false);
}

TEST_F(KeyStore, PassesTheResolversErrorsOn) {
  EXPECT_EQ(open_backup(app(), "ABSENT").error(), "That backup could not be found.");
  EXPECT_EQ(open_backup(app(), "a/b").error(), "Invalid device id: a/b");
  EXPECT_EQ(open_backup(app(), "x@").error(), "Invalid archive id: x@");
  EXPECT_EQ(unlock_backup(app(), "ABSENT", password).error(), "That backup could not be found.");
  // Adds a second storage location that does not exist. The same unknown identifier now gets a
  // different answer, since the backup may lie on the location that is not connected.
  sandbox_.write_settings({sandbox_.storage_root(), sandbox_.root() / "unplugged" / "Velmarinth Backups"});
  EXPECT_EQ(open_backup(app(), "ABSENT").error(), "That backup is on a location that isn't connected.");
  EXPECT_EQ(inspect_backup(app(), "ABSENT").error(), "That backup is on a location that isn't connected.");
}

TEST_F(KeyStore, EncryptedBackupIsLockedUntilUnlocked) {
  write(encrypted(), sandbox_.live_dir(udid));
  EXPECT_EQ(open_backup(app(), udid).error(), locked_backup_text);
  EXPECT_EQ(backup_needs_password(app(), udid), true);
  EXPECT_EQ(inspect_backup(app(), udid).error(), locked_backup_text);

  EXPECT_EQ(unlock_backup(app(), udid, "wrong").error(), "Wrong backup password.");
  // A failed unlock must leave neither the password nor any keys, or the next call would find the
  // backup open.
  EXPECT_FALSE(store().password(udid).has_value());
  EXPECT_FALSE(store().cached_keys(sandbox_.live_dir(udid)).has_value());
  EXPECT_EQ(backup_needs_password(app(), udid), true);

  ASSERT_TRUE(unlock_backup(app(), udid, password).has_value());
  EXPECT_EQ(store().password(udid), password);
  EXPECT_TRUE(store().cached_keys(sandbox_.live_dir(udid)).has_value());
  // The proving open left the work folder ready.
  EXPECT_TRUE(fs::exists(*decryption_work_dir(sandbox_.live_dir(udid)) / "Manifest.db"));
  EXPECT_EQ(backup_needs_password(app(), udid), false);
  const auto opened = open_backup(app(), udid);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(opened->is_encrypted());
}

TEST_F(KeyStore, FailedUnlockKeepsWhatWasThere) {
  write(encrypted(), sandbox_.live_dir(udid));
  ASSERT_TRUE(unlock_backup(app(), udid, password).has_value());
  // The wrong attempt is refused although working keys are cached, and it must not replace or drop
  // them or the password.
  EXPECT_EQ(unlock_backup(app(), udid, "wrong").error(), "Wrong backup password.");
  EXPECT_EQ(store().password(udid), password);
  EXPECT_TRUE(store().cached_keys(sandbox_.live_dir(udid)).has_value());
}

TEST_F(KeyStore, UnlockingAnArchiveOpensTheLiveBackupToo) {
  write(encrypted(), sandbox_.live_dir(udid));
  write(encrypted(), sandbox_.archive_dir(udid, timestamp));
  // Only the archive is opened here. The password is filed under the device, so it serves the live
  // backup too, while the live backup's keys are not derived yet.
  ASSERT_TRUE(unlock_backup(app(), archive_id, password).has_value());
  EXPECT_EQ(store().password(udid), password);
  EXPECT_FALSE(store().password(archive_id).has_value());
  EXPECT_FALSE(store().cached_keys(sandbox_.live_dir(udid)).has_value());

  // This call derives the live backup's keys from the remembered password and caches them, which
  // is why the cache is checked both before and after it.
  EXPECT_EQ(backup_needs_password(app(), udid), false);
  const auto live_keys = store().cached_keys(sandbox_.live_dir(udid));
  const auto archive_keys = store().cached_keys(sandbox_.archive_dir(udid, timestamp));
  ASSERT_TRUE(live_keys.has_value());
  ASSERT_TRUE(archive_keys.has_value());
  EXPECT_NE(*live_keys, *archive_keys);  // two backups, two keybags, two entries
}

TEST_F(KeyStore, StaleCachedKeysGiveWayToTheRememberedPassword) {
  write(encrypted(), sandbox_.live_dir(udid));
  ASSERT_TRUE(unlock_backup(app(), udid, password).has_value());
  // A copy, so it still holds the first backup's keys after the store replaces its entry.
  const auto old_keys = store().cached_keys(sandbox_.live_dir(udid));
  // A new backup run replaces the live backup: new keybag, new Manifest.db.
  fs::remove_all(sandbox_.live_dir(udid));
  write(encrypted(), sandbox_.live_dir(udid));

  // The folder's path is unchanged, so the cache still answers with the old keys. Opening has to
  // find that they no longer fit, derive new ones from the remembered password and store those in
  // their place.
  const auto opened = open_backup(app(), udid);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const auto new_keys = store().cached_keys(sandbox_.live_dir(udid));
  ASSERT_TRUE(new_keys.has_value());
  EXPECT_NE(*new_keys, *old_keys);
  EXPECT_EQ(opened->decryption->keys, *new_keys);
}

TEST_F(KeyStore, WrongRememberedPasswordStaysAndTheBackupStaysLocked) {
  write(encrypted(), sandbox_.live_dir(udid));
  // Remembering does not test the password, unlike unlocking. A wrong one therefore shows only on
  // opening, as a locked backup and not as a wrong password.
  remember_backup_password(app(), udid, "wrong");
  EXPECT_EQ(open_backup(app(), udid).error(), locked_backup_text);
  EXPECT_EQ(store().password(udid), "wrong");
  EXPECT_FALSE(backup_keys_for(app(), sandbox_.live_dir(udid), udid).has_value());
}

TEST_F(KeyStore, RememberedPasswordDoesNothingForAPlainBackup) {
  write(testing::sample_backup(udid), sandbox_.live_dir(udid));
  remember_backup_password(app(), udid, password);
  ASSERT_TRUE(open_backup(app(), udid).has_value());
  // A plain backup has no keybag to derive from, so a remembered password must not produce an
  // entry for it.
  EXPECT_FALSE(store().cached_keys(sandbox_.live_dir(udid)).has_value());
  EXPECT_FALSE(backup_keys_for(app(), sandbox_.live_dir(udid), udid).has_value());
}

TEST_F(KeyStore, KeysForALocatedFolder) {
  const fs::path dir = sandbox_.live_dir(udid);
  write(encrypted(), dir);
  // With neither cached keys nor a password there is nothing to derive from, and the result is
  // simply empty.
  EXPECT_FALSE(backup_keys_for(app(), dir, udid).has_value());
  remember_backup_password(app(), udid, password);
  // The first call with a password derives the keys, caches them and prepares the work folder, all
  // without open_backup.
  const auto keys = backup_keys_for(app(), dir, udid);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(store().cached_keys(dir), keys);
  EXPECT_TRUE(fs::exists(*decryption_work_dir(dir) / "Manifest.db"));
  // From the cache now, even with the password gone.
  store().forget_password(udid);
  EXPECT_EQ(backup_keys_for(app(), dir, udid), keys);
}

TEST_F(KeyStore, ForgettingTheDeviceRemovesItsPasswordKeysAndWorkFolders) {
  write(encrypted(), sandbox_.live_dir(udid));
  write(encrypted(), sandbox_.archive_dir(udid, timestamp));
  write(encrypted(), sandbox_.live_dir("OTHER-DEVICE"));
  // Both backups of the device are unlocked, so each has cached keys and a work folder of its own
  // to lose; the second device shows that the removal stops at the identifier.
  ASSERT_TRUE(unlock_backup(app(), udid, password).has_value());
  ASSERT_TRUE(unlock_backup(app(), archive_id, password).has_value());
  ASSERT_TRUE(unlock_backup(app(), "OTHER-DEVICE", password).has_value());

  forget_device_backup_secrets(app(), udid);
  EXPECT_FALSE(store().password(udid).has_value());
  EXPECT_FALSE(store().cached_keys(sandbox_.live_dir(udid)).has_value());
  EXPECT_FALSE(store().cached_keys(sandbox_.archive_dir(udid, timestamp)).has_value());
  EXPECT_FALSE(fs::exists(*decryption_work_dir(sandbox_.live_dir(udid))));
  EXPECT_FALSE(fs::exists(*decryption_work_dir(sandbox_.archive_dir(udid, timestamp))));
  // True only because both ways in are gone: with the password left, the keys would be derived
  // again, and with the keys left, no password would be needed.
  EXPECT_EQ(backup_needs_password(app(), udid), true);
  // Another device keeps everything.
  EXPECT_TRUE(store().password("OTHER-DEVICE").has_value());
  EXPECT_TRUE(fs::exists(*decryption_work_dir(sandbox_.live_dir("OTHER-DEVICE"))));

  // Every path contains the empty text.
  forget_device_backup_secrets(app(), "");
  EXPECT_FALSE(store().cached_keys(sandbox_.live_dir("OTHER-DEVICE")).has_value());
}

TEST_F(KeyStore, ForgettingTheLiveBackupKeepsThePassword) {
  write(encrypted(), sandbox_.live_dir(udid));
  ASSERT_TRUE(unlock_backup(app(), udid, password).has_value());
  // Drops the live backup's keys and its decrypted copies, but not the password, which belongs to
  // the device and opens its archives as well.
  forget_live_backup_keys(app(), udid);
  EXPECT_FALSE(store().cached_keys(sandbox_.live_dir(udid)).has_value());
  EXPECT_FALSE(fs::exists(*decryption_work_dir(sandbox_.live_dir(udid))));
  EXPECT_EQ(store().password(udid), password);
  // This also fills the cache again, and the last check of this test depends on that.
  EXPECT_EQ(backup_needs_password(app(), udid), false);  // derived afresh from the password

  // With no storage location, nothing changes.
  sandbox_.write_settings({sandbox_.root() / "unplugged"});
  forget_live_backup_keys(app(), udid);
  EXPECT_TRUE(store().cached_keys(sandbox_.live_dir(udid)).has_value());
}

TEST_F(KeyStore, ConcurrentOpensWithARememberedPasswordAllSucceed) {
  write(encrypted(), sandbox_.live_dir(udid));
  // Remembered but not unlocked, so no keys are cached when the threads start, and all six may
  // derive them and fill the same work folder at once.
  remember_backup_password(app(), udid, password);
  std::vector<std::thread> threads;
  // Starts with an error in every slot, so a thread that stored nothing would show as a failure.
  std::vector<std::expected<OpenBackup, std::string>> results(6, std::unexpected(std::string("not run")));
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element and the vector never grows, so the results need no lock.
    threads.emplace_back([&, i] { results[i] = open_backup(app(), udid); });
  }
  // Joining comes before any result is read, so every write is finished and visible.
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(store().cached_keys(sandbox_.live_dir(udid)).has_value());
}

TEST_F(KeyStore, BackupIsEncryptedOnlyForTheBooleanTrue) {
  const std::vector<std::pair<fixtures::IsEncryptedEntry, bool>> cases = {
      {fixtures::IsEncryptedEntry::boolean_true, true}, {fixtures::IsEncryptedEntry::boolean_false, false},
      {fixtures::IsEncryptedEntry::absent, false},      {fixtures::IsEncryptedEntry::text_true, false},
      {fixtures::IsEncryptedEntry::integer_one, false},
  };
  int n = 0;
  for (const auto& [entry, expected] : cases) {
    for (const auto format : {fixtures::PlistFormat::xml, fixtures::PlistFormat::binary}) {
      // A fresh builder for each of the ten combinations, so no entry or format carries over from
      // the one before.
      auto builder = testing::sample_backup(udid);
      builder.plist_format(format);
      // Changes only how IsEncrypted is written. The text true and the integer 1 both count as not
      // encrypted, in XML and in binary.
      builder.description().defects.is_encrypted = entry;
      const fs::path dir = sandbox_.root() / std::to_string(n++);
      write(builder, dir);
      EXPECT_EQ(backup_is_encrypted(dir), expected) << n;
    }
  }
  write(encrypted(), sandbox_.root() / "enc");
  EXPECT_TRUE(backup_is_encrypted(sandbox_.root() / "enc"));
  // A folder that does not exist is answered with false and not with an error.
  EXPECT_FALSE(backup_is_encrypted(sandbox_.root() / "absent"));
}

// --- inspection ---

TEST_F(KeyStore, InspectionReportsTheReadableMessageDatabase) {
  const auto plain = write(testing::sample_backup(udid), sandbox_.live_dir(udid));
  auto legacy_builder = testing::sample_backup(udid);
  legacy_builder.format(fixtures::BackupFormat::legacy);
  const auto legacy = write(legacy_builder, sandbox_.archive_dir(udid, timestamp));
  // The size of the database as the builder was given it, against which the reported size is
  // checked.
  const auto sms_bytes = plain.find(home_domain, sms_db_relative_path)->contents.size();

  const auto live = inspect_backup(app(), udid);
  ASSERT_TRUE(live.has_value()) << live.error();
  // Comparing the whole text means that a renamed, missing or additional key fails as well as a
  // wrong value.
  EXPECT_EQ(to_json(*live).dump(),
            Json({{"udid", udid},
                  {"backup_path", sandbox_.live_dir(udid).string()},
                  {"sms_db_path", plain.find(home_domain, sms_db_relative_path)->stored_path.string()},
                  {"sms_db_bytes", sms_bytes}})
                .dump());

  const auto archive = inspect_backup(app(), archive_id);
  ASSERT_TRUE(archive.has_value()) << archive.error();
  // The answer carries the identifier that was asked for, timestamp included, not the bare device
  // identifier.
  EXPECT_EQ(archive->udid, archive_id);
  // In the legacy format the file lies directly in the backup's folder under its fileID, with no
  // folder in between.
  EXPECT_EQ(archive->sms_db_path,
            (sandbox_.archive_dir(udid, timestamp) / fixtures::file_id(home_domain, sms_db_relative_path)).string());
}

TEST_F(KeyStore, InspectionOfAnEncryptedBackupReportsTheDecryptedCopy) {
  const auto written = write(encrypted(), sandbox_.live_dir(udid));
  ASSERT_TRUE(unlock_backup(app(), udid, password).has_value());
  const auto inspection = inspect_backup(app(), udid);
  ASSERT_TRUE(inspection.has_value()) << inspection.error();
  const auto& sms = *written.find(home_domain, sms_db_relative_path);
  // The path must point into the work folder, where the copy is named by its fileID, since the
  // stored file is still encrypted.
  EXPECT_EQ(inspection->sms_db_path, (*decryption_work_dir(sandbox_.live_dir(udid)) / sms.file_id).string());
  // The size of the decrypted contents; the stored ciphertext is longer by its padding.
  EXPECT_EQ(inspection->sms_db_bytes, sms.contents.size());
}

TEST_F(KeyStore, InspectionWithoutAMessageDatabaseSaysSo) {
  BackupBuilder builder;
  // A valid, unencrypted backup with one unrelated file, so opening succeeds and only the search
  // for the database fails.
  builder.udid(udid).add_file("HomeDomain", "Library/Other", testing::bytes_of("x"));
  write(builder, sandbox_.live_dir(udid));
  EXPECT_EQ(inspect_backup(app(), udid).error(), "No Messages database (sms.db) found in this backup.");
}

TEST_F(KeyStore, NeedsPasswordReportsABrokenFolder) {
  write(testing::sample_backup(udid), sandbox_.live_dir(udid));
  // Only one of the two manifests is removed; the error names both and the folder. Without
  // Manifest.plist the command cannot tell whether a password is needed, so it reports an error
  // instead of answering false.
  fs::remove(sandbox_.live_dir(udid) / "Manifest.plist");
  EXPECT_EQ(backup_needs_password(app(), udid).error(),
            "Not a valid backup (missing Manifest.plist/Manifest.db) at " + sandbox_.live_dir(udid).string());
}

}  // namespace
}  // namespace vlm::backup
