// Opening backup folders: which kind a folder is, the locked text and error kind, and the decryption work folder
// with its stamp, lock, temporary name and wipe.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <variant>

#include "backup/aes.hpp"
#include "backup/manifest_db.hpp"
#include "backup/open_backup.hpp"
#include "backup/work_dir.hpp"
#include "backup_test_support.hpp"

namespace vlm::backup {
namespace {

namespace fs = std::filesystem;
using fixtures::BackupBuilder;
using fixtures::BackupFormat;
using fixtures::IsEncryptedEntry;
using fixtures::ManifestKeyDefect;
using fixtures::ManifestPlistDefect;
using testing::Bytes;
using testing::Sandbox;

// Writes sample backups into a sandbox, opens them, and checks the kind found, the error text and
// the state of the decryption work folder. The folder cases share one path: describe the backup,
// write it, alter the files, open it. The encrypted tests work on one written backup and its keys,
// and reopen it after changing the source file, the stamp or the decrypted copy. Files planted in
// the work folder, and inode numbers, tell a wipe or a new decryption from reuse.
std::string locked() { return std::string(locked_backup_text); }

// Throws when the fixture can't be written, which GoogleTest reports as a failed test, so callers
// need no check of their own. On success the record of what was written, including its keys, is
// moved out to the caller.
fixtures::WrittenBackup write(const BackupBuilder& builder, const fs::path& dir) {
  auto written = builder.write(dir);
  if (!written) throw std::runtime_error(written.error());
  return std::move(*written);
}

BackupBuilder encrypted_sample() {
  auto builder = testing::sample_backup(testing::sample_udid);
  builder.encrypted(std::string(testing::sample_password));
  return builder;
}

// Tells a replaced file from an untouched one: renaming a new file into place changes the inode,
// reusing the old file doesn't. Gives 0 when stat fails.
std::uint64_t inode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_ino;
}

// --- which kind of folder ---

enum class Kind { plain, legacy, encrypted_locked };

struct FolderCase {
  // Used as the test name's suffix, so letters, digits and underscores, with no repeats.
  const char* name;
  std::function<void(BackupBuilder&)> describe;
  // May be null, which leaves the folder as written.
  std::function<void(const fs::path&)> alter;  // after writing
  // Holding a Kind means the folder opens, holding a string means it is refused. The trailing " at
  // " marks texts that end in the folder's path, which isn't known until the sandbox exists.
  std::variant<Kind, std::string> outcome;     // an error text begins with the folder when it ends with " at "
};

class FolderKind : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderKind, OpensAsTheRightKindOrFails) {
  Sandbox sandbox;
  const auto& param = GetParam();
  const fs::path dir = sandbox.root() / "backup";
  BackupBuilder builder = testing::sample_backup(testing::sample_udid);
  // Runs before writing and shapes the backup itself; alter runs afterwards and works on the
  // finished files.
  param.describe(builder);
  write(builder, dir);
  if (param.alter) param.alter(dir);

  const auto opened = open_backup_dir(dir, std::nullopt);
  if (const auto* error = std::get_if<std::string>(&param.outcome)) {
    ASSERT_FALSE(opened.has_value());
    // For a text ending in " at " the path is added here, so the full message is compared and not
    // just its start.
    const std::string wanted = error->ends_with(" at ") ? *error + dir.string() : *error;
    EXPECT_EQ(opened.error(), wanted);
    // The detailed form: the same text, and the kind that callers branch on.
    const auto detailed = open_backup_dir_detailed(dir, std::nullopt);
    ASSERT_FALSE(detailed.has_value());
    EXPECT_EQ(detailed.error().text, wanted);
    // The kind is derived from the wanted text, so the locked text must go with Kind::locked and
    // each other error with Kind::failed.
    EXPECT_EQ(detailed.error().kind,
              wanted == locked() ? OpenBackupError::Kind::locked : OpenBackupError::Kind::failed);
    return;
  }
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const Kind kind = std::get<Kind>(param.outcome);
  EXPECT_EQ(opened->dir, dir);
  EXPECT_EQ(opened->is_legacy(), kind == Kind::legacy);
  // Holds for every folder in the list that opens, since no keys are given and an encrypted one is
  // refused.
  EXPECT_FALSE(opened->is_encrypted());
}

// The space at the end matters: FolderKind looks for " at " to decide whether to add the path.
const std::string not_a_backup = "Not a valid backup (missing Manifest.plist/Manifest.db) at ";

void remove_file(const fs::path& path) { fs::remove(path); }

// Manifest.plist and Manifest.db together make a modern backup, even beside a Manifest.mbdb. With
// either of them gone, a Manifest.mbdb makes the folder legacy, and without one it is no backup.
// IsEncrypted counts when it is a true boolean; text or an integer leaves the backup unencrypted,
// as does a plist that isn't a dictionary.
INSTANTIATE_TEST_SUITE_P(
    Cases, FolderKind,
    ::testing::Values(
        FolderCase{"modern_xml", [](BackupBuilder&) {}, nullptr, Kind::plain},
        FolderCase{"modern_binary", [](BackupBuilder& b) { b.plist_format(fixtures::PlistFormat::binary); }, nullptr,
                   Kind::plain},
        FolderCase{"modern_with_mbdb_ignores_it",
                   [](BackupBuilder& b) { b.description().defects.add_manifest_mbdb = true; }, nullptr, Kind::plain},
        FolderCase{"legacy", [](BackupBuilder& b) { b.format(BackupFormat::legacy); }, nullptr, Kind::legacy},
        FolderCase{"legacy_without_plist", [](BackupBuilder& b) { b.format(BackupFormat::legacy); },
                   [](const fs::path& dir) { remove_file(dir / "Manifest.plist"); }, Kind::legacy},
        FolderCase{"db_and_mbdb_without_plist",
                   [](BackupBuilder& b) { b.description().defects.add_manifest_mbdb = true; },
                   [](const fs::path& dir) { remove_file(dir / "Manifest.plist"); }, Kind::legacy},
        FolderCase{"plist_and_mbdb_only", [](BackupBuilder& b) { b.description().defects.add_manifest_mbdb = true; },
                   [](const fs::path& dir) { remove_file(dir / "Manifest.db"); }, Kind::legacy},
        FolderCase{
            "unencrypted_when_not_a_dictionary",
            [](BackupBuilder& b) { b.description().defects.manifest_plist = ManifestPlistDefect::not_a_dictionary; },
            nullptr, Kind::plain},
        FolderCase{"unencrypted_when_is_encrypted_is_text",
                   [](BackupBuilder& b) { b.description().defects.is_encrypted = IsEncryptedEntry::text_true; },
                   nullptr, Kind::plain},
        FolderCase{"unencrypted_when_is_encrypted_is_integer",
                   [](BackupBuilder& b) { b.description().defects.is_encrypted = IsEncryptedEntry::integer_one; },
                   nullptr, Kind::plain},
        FolderCase{"plist_only", [](BackupBuilder&) {}, [](const fs::path& dir) { remove_file(dir / "Manifest.db"); },
                   not_a_backup},
        FolderCase{"empty_folder", [](BackupBuilder&) {},
                   [](const fs::path& dir) {
                     // Leaves a folder that exists but is empty, unlike missing_folder, though
                     // both must give the same text.
                     fs::remove_all(dir);
                     fs::create_directories(dir);
                   },
                   not_a_backup},
        FolderCase{"missing_folder", [](BackupBuilder&) {}, [](const fs::path& dir) { fs::remove_all(dir); },
                   not_a_backup},
        FolderCase{"unreadable_plist",
                   [](BackupBuilder& b) { b.description().defects.manifest_plist = ManifestPlistDefect::not_a_plist; },
                   nullptr, "Unable to read Manifest.plist: not a valid XML property list"},
        FolderCase{"damaged_mbdb", [](BackupBuilder& b) { b.format(BackupFormat::legacy); },
                   [](const fs::path& dir) { testing::write_all(dir / "Manifest.mbdb", "mbdb\x05"); },
                   "Manifest.mbdb: not an mbdb index (bad magic)."},
        FolderCase{"encrypted_without_keys", [](BackupBuilder& b) { b.encrypted("pw"); }, nullptr, locked()},
        FolderCase{"locked_before_the_manifest_key_check",
                   [](BackupBuilder& b) {
                     // With both faults present and no keys given, the locked text has to win, so
                     // that the user is asked for a password before hearing about a ManifestKey.
                     b.encrypted("pw");
                     b.description().defects.manifest_key = ManifestKeyDefect::missing;
                   },
                   nullptr, locked()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenBackupDir, EncryptedLegacyBackupIsRefusedWithOrWithoutKeys) {
  Sandbox sandbox;
  const fs::path dir = sandbox.root() / "old";
  auto builder = testing::sample_backup(testing::sample_udid);
  builder.format(BackupFormat::legacy);
  // Sets just the plist's flag; the builder isn't told to encrypt. The flag alone is enough for
  // the refusal.
  builder.description().defects.is_encrypted = IsEncryptedEntry::boolean_true;
  write(builder, dir);
  const std::string wanted = "This backup at " + dir.string() +
                             " was made by iOS 9 or earlier and is encrypted. Encrypted pre-iOS-10 backups aren't "
                             "supported. Restore it to a device with iTunes and re-back-up unencrypted, or use a "
                             "newer backup.";
  EXPECT_EQ(open_backup_dir(dir, std::nullopt).error(), wanted);
  // Giving a key must not change the answer: the format is refused before any key could matter.
  EXPECT_EQ(open_backup_dir(dir, ClassKeys{{3, ClassKey{}}}).error(), wanted);
}

TEST(OpenBackupDir, PlainBackupDropsGivenKeysAndCreatesNoWorkFolder) {
  Sandbox sandbox;
  const fs::path dir = sandbox.root() / "plain";
  write(testing::sample_backup(testing::sample_udid), dir);
  // The key is of no use to a plain backup. The result must not count as encrypted, and no
  // decryption folder may appear because of it.
  const auto opened = open_backup_dir(dir, ClassKeys{{3, ClassKey{}}});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_FALSE(opened->is_encrypted());
  EXPECT_FALSE(fs::exists(sandbox.decryption_root()));
}

// --- encrypted backups and their work folder ---

class EncryptedOpen : public ::testing::Test {
 protected:
  // The order is fixed: the folder must be named before it is written, and the keys are taken from
  // the record of what was written.
  void SetUp() override {
    dir_ = sandbox_.root() / "enc";
    backup_ = write(encrypted_sample(), dir_);
    keys_ = testing::keys_of(backup_);
  }
  // Asks the code under test for the folder on each call, so the tests follow its naming and don't
  // repeat it. Dereferences the result unchecked, which requires that a work folder can be named
  // for dir_.
  fs::path work() const { return *decryption_work_dir(dir_); }
  // The whole plaintext: the database followed by the padding, which is kept.
  void expect_decrypted_manifest() const {
    const Bytes decrypted = testing::read_all(work() / "Manifest.db");
    // Guards the lines below: the sizes are unsigned, so a shorter file would make the subtraction
    // wrap to a huge number, and the comparison would read past the end. In a helper, ASSERT
    // returns from the helper and not from the test.
    ASSERT_GE(decrypted.size(), backup_.manifest_db.size());
    // Block padding adds at most one 16-byte AES block.
    EXPECT_LE(decrypted.size() - backup_.manifest_db.size(), 16u);
    EXPECT_TRUE(std::equal(backup_.manifest_db.begin(), backup_.manifest_db.end(), decrypted.begin()));
  }

  // Declared first, so it exists before the members that use it are filled and is destroyed after
  // them.
  Sandbox sandbox_;
  fs::path dir_;
  fixtures::WrittenBackup backup_;
  ClassKeys keys_;
};

TEST_F(EncryptedOpen, DecryptsManifestDbIntoAPrivateWorkFolder) {
  const auto opened = open_backup_dir(dir_, keys_);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  ASSERT_TRUE(opened->decryption.has_value());
  EXPECT_EQ(opened->decryption->keys, keys_);
  EXPECT_FALSE(opened->is_legacy());

  const fs::path work_dir = opened->decryption->work_dir;
  EXPECT_EQ(work_dir, work());
  EXPECT_EQ(work_dir.parent_path(), sandbox_.decryption_root());
  EXPECT_EQ(work_dir.filename().string().size(), 40u);
  expect_decrypted_manifest();
  // The padding stays in the file, so plaintext and ciphertext are equally long.
  EXPECT_EQ(fs::file_size(work_dir / "Manifest.db"), fs::file_size(dir_ / "Manifest.db"));
  // The temporary name must be gone once the open succeeds, having been renamed to the final one.
  EXPECT_FALSE(fs::exists(work_dir / "Manifest.db.partial"));

  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "Manifest.db").c_str(), &info), 0);
  // Whole nanoseconds since the epoch, in 64 bits: 5 seconds and 7 nanoseconds give 5000000007.
  const std::int64_t mtime = std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
  const std::int64_t ctime = std::int64_t{info.st_ctim.tv_sec} * 1'000'000'000 + info.st_ctim.tv_nsec;
  // Pins the stamp byte for byte: size, write time, device, inode and change time, joined by
  // colons with no line end. A change of format makes existing stamps stop matching, and so wipes
  // their work folders.
  EXPECT_EQ(testing::text_of(testing::read_all(work_dir / ".source-stamp")),
            std::to_string(info.st_size) + ":" + std::to_string(mtime) + ":" + std::to_string(info.st_dev) + ":" +
                std::to_string(info.st_ino) + ":" + std::to_string(ctime));

  // The private folder holding every work folder is ours alone.
  struct stat private_info {};
  // Uses lstat so that a link standing in the folder's place would be examined itself and not its
  // target.
  ASSERT_EQ(::lstat(sandbox_.decryption_root().parent_path().c_str(), &private_info), 0);
  EXPECT_EQ(private_info.st_mode & 0777, 0700u);
  EXPECT_EQ(private_info.st_uid, ::getuid());
}

TEST_F(EncryptedOpen, SecondOpenReusesTheDecryptionWithoutReadingManifestDb) {
  ASSERT_TRUE(open_backup_dir(dir_, keys_).has_value());
  const auto first_inode = inode_of(work() / "Manifest.db");
  // Keys that could not decrypt anything: they are not tried while the decryption is current.
  const auto opened = open_backup_dir(dir_, ClassKeys{{3, ClassKey{}}});
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(inode_of(work() / "Manifest.db"), first_inode);
  expect_decrypted_manifest();

  // Rewritten in place with its old size and last-write time (a restore that keeps times): the
  // file is another, so it is decrypted anew, which these keys cannot.
  const auto modified = fs::last_write_time(dir_ / "Manifest.db");
  // Same length as before, so the size in the stamp can't give the change away. The write time had
  // to be read first, as this line alters it.
  testing::write_all(dir_ / "Manifest.db", std::string(fs::file_size(dir_ / "Manifest.db"), 'x'));
  // Puts the write time back, but the system sets the change time itself and this call moves it
  // on. That field makes the stamp differ.
  fs::last_write_time(dir_ / "Manifest.db", modified);
  EXPECT_FALSE(open_backup_dir(dir_, ClassKeys{{3, ClassKey{}}}).has_value());
}

TEST_F(EncryptedOpen, ChangedManifestDbWipesTheWholeWorkFolder) {
  ASSERT_TRUE(open_backup_dir(dir_, keys_).has_value());
  // Stands for a file decrypted from the earlier generation. It and the index below would be stale
  // after the backup changes, so the wipe has to take them along with Manifest.db.
  testing::write_all(work() / "0123456789abcdef0123456789abcdef01234567", "old decrypted file");
  testing::write_all(work() / "search-index.db", "old index");
  // A new backup generation: same content, another last-write time.
  fs::last_write_time(dir_ / "Manifest.db", fs::last_write_time(dir_ / "Manifest.db") + std::chrono::seconds(5));

  ASSERT_TRUE(open_backup_dir(dir_, keys_).has_value());
  EXPECT_FALSE(fs::exists(work() / "0123456789abcdef0123456789abcdef01234567"));
  EXPECT_FALSE(fs::exists(work() / "search-index.db"));
  expect_decrypted_manifest();
}

TEST_F(EncryptedOpen, StampWithALineEndDoesNotMatch) {
  ASSERT_TRUE(open_backup_dir(dir_, keys_).has_value());
  const std::string stamp = testing::text_of(testing::read_all(work() / ".source-stamp"));
  // One extra byte is enough: the stamp is compared exactly, without trimming, so the folder
  // counts as outdated.
  testing::write_all(work() / ".source-stamp", stamp + "\n");
  // A file the code knows nothing of. Its disappearance proves the wipe, which the fresh
  // Manifest.db alone wouldn't show.
  testing::write_all(work() / "marker", "x");
  ASSERT_TRUE(open_backup_dir(dir_, keys_).has_value());
  EXPECT_FALSE(fs::exists(work() / "marker"));
  EXPECT_EQ(testing::text_of(testing::read_all(work() / ".source-stamp")), stamp);
}

TEST_F(EncryptedOpen, MissingManifestDbWithMatchingStampIsDecryptedAgain) {
  ASSERT_TRUE(open_backup_dir(dir_, keys_).has_value());
  // The stamp stays behind and still matches the source, so a matching stamp alone must not count
  // as a finished decryption.
  fs::remove(work() / "Manifest.db");
  testing::write_all(work() / "marker", "x");
  ASSERT_TRUE(open_backup_dir(dir_, keys_).has_value());
  EXPECT_TRUE(fs::exists(work() / "marker"));  // no wipe: the stamp still matched
  expect_decrypted_manifest();
}

TEST_F(EncryptedOpen, ConcurrentOpensDecryptOnce) {
  std::vector<std::thread> threads;
  // Each slot starts as an error, so a thread that stored no result fails the check below. Both
  // vectors get their full size before the threads start and don't grow, which keeps the
  // references valid.
  std::vector<std::expected<OpenBackup, std::string>> results(8, std::unexpected(std::string("not run")));
  std::vector<std::uint64_t> inodes(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Takes i by value because the loop goes on changing it. Each thread writes just its own
    // element of the two vectors, so they need no lock.
    threads.emplace_back([&, i] {
      results[i] = open_backup_dir(dir_, keys_);
      inodes[i] = inode_of(work() / "Manifest.db");
    });
  }
  // The results may be read once every thread has ended, not before.
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) ASSERT_TRUE(result.has_value()) << result.error();
  // A second decryption would have renamed a new file into place.
  for (const auto inode : inodes) EXPECT_EQ(inode, inodes.front());
  // Counts everything in the folder, so a leftover temporary file, or a lock file kept inside it,
  // would fail the test.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(work())) ++entries;
  EXPECT_EQ(entries, 2u);  // Manifest.db and .source-stamp
}

TEST_F(EncryptedOpen, TwoSpellingsOfTheFolderShareOneWorkFolder) {
  const fs::path link = sandbox_.root() / "link-to-enc";
  fs::create_directory_symlink(dir_, link);
  // The link resolves to the real folder before the name is made, so both paths lead to the same
  // decryption.
  EXPECT_EQ(*decryption_work_dir(link), work());
  EXPECT_EQ(*decryption_work_dir(sandbox_.root() / "." / "enc"), work());
  // A folder that does not exist is named by its path as given.
  EXPECT_NE(*decryption_work_dir(sandbox_.root() / "absent"), *decryption_work_dir(sandbox_.root() / "." / "absent"));
}

TEST_F(EncryptedOpen, WrongKeysLeaveNoDecryptedManifest) {
  ClassKeys wrong;
  for (const auto& [protection_class, key] : keys_) {
    ClassKey altered = key;
    // Changes the key but keeps its class and length, so the key is found and the failure comes
    // from the unwrap's integrity check.
    altered.bytes[0] ^= 0xFF;
    wrong.emplace(protection_class, altered);
  }
  const auto opened = open_backup_dir(dir_, wrong);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "Wrong backup password.");
  // Keys that do not fit are a failure, not a lock the page would ask a password for.
  EXPECT_EQ(open_backup_dir_detailed(dir_, wrong).error().kind, OpenBackupError::Kind::failed);
  // Neither file may remain: a stamp left after a failure could make a later open take the folder
  // for current.
  EXPECT_FALSE(fs::exists(work() / "Manifest.db"));
  EXPECT_FALSE(fs::exists(work() / ".source-stamp"));
  // The next open with the right keys goes on from there.
  EXPECT_TRUE(open_backup_dir(dir_, keys_).has_value());
}

TEST_F(EncryptedOpen, WithoutAesInstructionsFailsClearly) {
  override_aes_instructions_for_testing(false);
  const auto opened = open_backup_dir(dir_, keys_);
  // Lifted before the assertions, since a failing ASSERT would otherwise leave the override on for
  // later tests.
  override_aes_instructions_for_testing(std::nullopt);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), no_aes_instructions_text);
}

// A private folder name taken by a link or by another user's folder is never written into; the
// decryption goes on in a private folder of its own.
TEST_F(EncryptedOpen, ATakenWorkRootIsNeverUsed) {
  // Keeps the machine's own runtime folder out of the choice of work folder for as long as this
  // object lives.
  const vlm::testing::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  // The name that gets taken below. Decryption folders normally lie one level beneath it.
  const fs::path private_dir = sandbox_.decryption_root().parent_path();
  const fs::path elsewhere = sandbox_.root() / "elsewhere";
  for (const bool as_link : {true, false}) {
    SCOPED_TRACE(as_link ? "a link" : "another user's folder");
    // Clears what the setup or the previous round left. For a link this removes the link itself,
    // so elsewhere survives into the second round.
    fs::remove_all(private_dir);
    fs::create_directories(elsewhere);
    if (as_link) {
      fs::create_directory_symlink(elsewhere, private_dir);
    } else {
      fs::create_directory(private_dir);
      ::chmod(private_dir.c_str(), 0777);
      // Giving a folder to another user needs root or the matching capability; without it this
      // assertion ends the test. The mode is set first, while the folder still belongs to the
      // test's user.
      ASSERT_EQ(::chown(private_dir.c_str(), 65534, 65534), 0);
    }
    const auto opened = open_backup_dir(dir_, keys_);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    // The added slash limits the match to paths inside the folder; a sibling whose name merely
    // begins the same way is allowed.
    EXPECT_FALSE(opened->decryption->work_dir.string().starts_with(private_dir.string() + "/"));
    EXPECT_TRUE(fs::exists(opened->decryption->work_dir / "Manifest.db"));
    // Looks at the place where a careless write would land: the link's target in the first round,
    // the other user's folder in the second.
    EXPECT_TRUE(fs::is_empty(as_link ? elsewhere : private_dir));
  }
}

// --- what the ManifestKey and Manifest.db can get wrong ---

struct ManifestCase {
  const char* name;
  fixtures::Defects defects;
  std::string error;
};

class EncryptedManifestDefect : public ::testing::TestWithParam<ManifestCase> {};

// Starts from the default defects, so the ManifestKey is the one thing wrong and the error can be
// put down to it.
fixtures::Defects manifest_key(ManifestKeyDefect defect) {
  fixtures::Defects out;
  out.manifest_key = defect;
  return out;
}

// The counterpart for Manifest.db: the ManifestKey stays sound, so the failure has to come from
// the database's bytes.
fixtures::Defects manifest_db(fixtures::ManifestDbDefect defect) {
  fixtures::Defects out;
  out.manifest_db = defect;
  return out;
}

TEST_P(EncryptedManifestDefect, FailsWithItsText) {
  Sandbox sandbox;
  const fs::path dir = sandbox.root() / "enc";
  auto builder = encrypted_sample();
  builder.defects(GetParam().defects);
  const auto backup = write(builder, dir);
  // The keys are those the backup was written with, so a "Wrong backup password." here comes from
  // the defect and not from the keys.
  const auto opened = open_backup_dir(dir, testing::keys_of(backup));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), GetParam().error);
  // Also covers the cases where decryption runs through and just the SQLite check fails; that
  // output must not stay under the final name.
  EXPECT_FALSE(fs::exists(*decryption_work_dir(dir) / "Manifest.db"));
}

// The cases reach different depths. A missing or non-data ManifestKey stops at the lookup; a short
// blob, an unknown class, a foreign wrapping key and a short key stop at the unwrap. The key of
// another_manifest_key unwraps properly but turns the database into noise, which the SQLite check
// catches. The truncated file fails earlier, its length being no multiple of the 16-byte AES
// block.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncryptedManifestDefect,
    ::testing::Values(ManifestCase{"no_manifest_key", manifest_key(ManifestKeyDefect::missing),
                                   "Encrypted backup has no ManifestKey in Manifest.plist."},
                      ManifestCase{"manifest_key_not_data", manifest_key(ManifestKeyDefect::not_data),
                                   "Encrypted backup has no ManifestKey in Manifest.plist."},
                      ManifestCase{"manifest_key_too_short", manifest_key(ManifestKeyDefect::too_short),
                                   "wrapped key: too short"},
                      ManifestCase{"unknown_class", manifest_key(ManifestKeyDefect::unknown_class),
                                   "no unlocked key for protection class 99"},
                      ManifestCase{"wrapped_under_another_key", manifest_key(ManifestKeyDefect::wrong_wrapping_key),
                                   "Wrong backup password."},
                      ManifestCase{"another_manifest_key", manifest_key(ManifestKeyDefect::other_key),
                                   "Decrypted Manifest.db is not a SQLite database. Wrong password?"},
                      ManifestCase{"short_manifest_key", manifest_key(ManifestKeyDefect::short_key),
                                   "wrapped key: unwrapped key isn't 32 bytes"},
                      ManifestCase{"truncated_manifest_db", manifest_db(fixtures::ManifestDbDefect::truncated),
                                   "decrypt: ciphertext not block-aligned"},
                      ManifestCase{"noise_manifest_db", manifest_db(fixtures::ManifestDbDefect::not_sqlite),
                                   "Decrypted Manifest.db is not a SQLite database. Wrong password?"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ManifestDb, StampOfAMissingFileNamesTheOsError) {
  Sandbox sandbox;
  // The parent folder is missing too, which stat reports with the same "No such file or
  // directory".
  const auto stamp = manifest_db_stamp(sandbox.root() / "nothing" / "Manifest.db");
  ASSERT_FALSE(stamp.has_value());
  // Compares just the start, so whatever follows the system's message is left open.
  EXPECT_TRUE(stamp.error().starts_with("Unable to stat Manifest.db: No such file or directory")) << stamp.error();
}

TEST(ManifestDb, PurgeRemovesEveryWorkFolder) {
  Sandbox sandbox;
  // One file in one work folder is enough to show that the purge removes folders with their
  // content, and the root above them too.
  testing::write_all(sandbox.decryption_root() / "aa" / "Manifest.db", "x");
  purge_decryption_work_dirs();
  EXPECT_FALSE(fs::exists(sandbox.decryption_root()));
  purge_decryption_work_dirs();  // an absent root is no error
}

}  // namespace
}  // namespace vlm::backup
