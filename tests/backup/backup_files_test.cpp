// Finding and decrypting backed-up files, the database openers, attachments, the iOS version and
// the re-encryption of Manifest.db, on backups written by the fixture generator.

#include <gtest/gtest.h>

#include <thread>

#include "backup/manifest_db.hpp"
#include "backup/open_backup.hpp"
#include "backup/work_dir.hpp"
#include "backup_test_support.hpp"
#include "messages/backup_databases.hpp"

namespace vlm::backup {
namespace {

namespace fs = std::filesystem;
using fixtures::BackupBuilder;
using fixtures::BackupFile;
using fixtures::BlobDefect;
using testing::Bytes;
using testing::Sandbox;

const std::string sms_relative(sms_db_relative_path);
// Must name the same file as the attachment that sample_backup adds, below
// Library/SMS/Attachments.
const std::string attachment_relative = "Library/SMS/Attachments/ab/12/X/IMG_0001.HEIC";

// The two sides of a comparison: written records what the generator put on disk, backup is what
// open_backup_dir made of the same folder.
struct Opened {
  fixtures::WrittenBackup written;
  OpenBackup backup;
};

// Writes the builder's backup to dir and opens it. Failures throw, so callers can use the result
// without checks.
Opened write_and_open(const BackupBuilder& builder, const fs::path& dir) {
  auto written = builder.write(dir);
  if (!written) throw std::runtime_error(written.error());
  std::optional<ClassKeys> keys;
  // The class keys come straight from the generator's secrets, so these tests need no password to
  // unlock a backup. For an unencrypted one keys stays empty.
  if (written->secrets) keys = testing::keys_of(*written);
  auto opened = open_backup_dir(dir, std::move(keys));
  if (!opened) throw std::runtime_error(opened.error());
  return {std::move(*written), std::move(*opened)};
}

// A lookup has three outcomes: an error, success without a file, and success with a path. The
// first two throw here with different texts; the double dereference then reaches the path.
Bytes contents_of(const FoundFile& found) {
  if (!found) throw std::runtime_error(found.error());
  if (!*found) throw std::runtime_error("not found");
  return testing::read_all(**found);
}

// plain and encrypted share the modern folder layout, legacy has the flat one. The legacy sample
// is not encrypted.
enum class Flavour { plain, encrypted, legacy };

// The names become the last part of the test names, where GoogleTest accepts letters, digits and
// underscores.
std::string flavour_name(Flavour flavour) {
  switch (flavour) {
    case Flavour::plain:
      return "plain";
    case Flavour::encrypted:
      return "encrypted";
    case Flavour::legacy:
      return "legacy";
  }
  return "?";
}

// The three flavours start from the same sample, so the tests below can expect the same contents
// from each and differ only in where the file is found.
BackupBuilder builder_for(Flavour flavour) {
  auto builder = testing::sample_backup(testing::sample_udid);
  if (flavour == Flavour::encrypted) builder.encrypted(std::string(testing::sample_password));
  if (flavour == Flavour::legacy) builder.format(fixtures::BackupFormat::legacy);
  return builder;
}

// --- every kind of backup ---

class EveryKind : public ::testing::TestWithParam<Flavour> {
 protected:
  // Runs before each test and for each flavour, so a test may delete or overwrite stored files
  // without affecting another. The folder name "backup" matters to the test that plants a sibling
  // called "backup2".
  void SetUp() override { opened_ = write_and_open(builder_for(GetParam()), sandbox_.root() / "backup"); }
  // Dereferenced without a check: domain and path must name a file that the sample contains.
  const fixtures::WrittenFile& written(std::string_view domain, std::string_view path) const {
    return *opened_.written.find(domain, path);
  }
  // Declared before opened_ and therefore destroyed after it, as the opened backup lies inside the
  // sandbox.
  Sandbox sandbox_;
  Opened opened_;
};

TEST_P(EveryKind, FindsFilesByDomainAndPath) {
  const auto& sms = written(home_domain, sms_relative);
  const auto found = find_backup_file(opened_.backup, home_domain, sms_relative);
  EXPECT_EQ(contents_of(found), sms.contents);
  // Where the path points depends on the flavour: an encrypted file is handed out as a decrypted
  // copy named by its file id in the work folder, the others as the stored file itself.
  if (GetParam() == Flavour::encrypted) {
    EXPECT_EQ(**found, opened_.backup.decryption->work_dir / sms.file_id);
  } else {
    EXPECT_EQ(**found, sms.stored_path);
  }
  // A legacy backup keeps its files flat; a modern one below their first two digits.
  const fs::path expected_folder =
      GetParam() == Flavour::legacy ? opened_.backup.dir : opened_.backup.dir / sms.file_id.substr(0, 2);
  EXPECT_EQ(sms.stored_path, expected_folder / sms.file_id);
  EXPECT_EQ(sms.file_id, fixtures::file_id(home_domain, sms_relative));
}

// Near misses on a file that does exist: another name, other letter case, another domain and its
// parent folder. The answer must be a success without a file, since not being listed is no error.
TEST_P(EveryKind, UnlistedFilesAreNotFound) {
  for (const auto& [domain, path] : std::vector<std::pair<std::string, std::string>>{
           {"HomeDomain", "Library/SMS/missing.db"},
           {"HomeDomain", "library/sms/sms.db"},
           {"MediaDomain", sms_relative},
           {"HomeDomain", "Library/SMS"},  // a folder
       }) {
    const auto found = find_backup_file(opened_.backup, domain, path);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_FALSE(found->has_value()) << domain << " " << path;
  }
}

TEST_P(EveryKind, ListedFileMissingFromTheFolderIsNotFound) {
  const auto& sms = written(home_domain, sms_relative);
  // For an encrypted backup this first lookup leaves a decrypted copy behind, which gives the
  // second lookup something it must not fall back on.
  ASSERT_TRUE(contents_of(find_backup_file(opened_.backup, home_domain, sms_relative)).size() > 0);
  fs::remove(sms.stored_path);
  // Even when a decrypted copy is still in the work folder.
  const auto found = find_backup_file(opened_.backup, home_domain, sms_relative);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_FALSE(found->has_value());
}

TEST_P(EveryKind, OpensTheThreeDatabasesReadOnly) {
  auto sms = messages::open_message_db(opened_.backup);
  ASSERT_TRUE(sms.has_value()) << sms.error();
  auto count = sms->prepare("SELECT count(*) FROM message");
  ASSERT_TRUE(count.has_value()) << count.error();
  ASSERT_EQ(count->step(), true);
  // The sample's message table holds two rows, "hello" and "world".
  EXPECT_EQ(count->column_int64(0), 2);
  // The text is SQLite's own, so the write is refused by the connection and not by a wrapper
  // around it.
  EXPECT_EQ(sms->exec("INSERT INTO message (text) VALUES ('x')").error(), "attempt to write a readonly database");

  auto book = messages::open_contacts_db(opened_.backup);
  ASSERT_TRUE(book.has_value()) << book.error();
  EXPECT_EQ(book->has_table("ABPerson"), true);
  auto images = messages::open_contact_images_db(opened_.backup);
  ASSERT_TRUE(images.has_value()) << images.error();
  EXPECT_EQ(images->has_table("ABThumbnailImage"), true);
}

// The three names lead to one stored file: a home folder written as ~ or as /var/mobile is
// stripped, and so is white space at both ends.
TEST_P(EveryKind, FindsAttachmentsByTheirStoredName) {
  const Bytes heic = testing::bytes_of("heic bytes");
  for (const char* name :
       {"~/Library/SMS/Attachments/ab/12/X/IMG_0001.HEIC", "/var/mobile/Library/SMS/Attachments/ab/12/X/IMG_0001.HEIC",
        " \t~/Library/SMS/Attachments/ab/12/X/IMG_0001.HEIC\n"}) {
    const auto found = find_attachment_file(opened_.backup, name);
    ASSERT_TRUE(found.has_value()) << name;
    EXPECT_EQ(testing::read_all(*found), heic);
  }
  // A bare file name is not searched for in the attachment folders, although a file of that name
  // is in the backup.
  EXPECT_FALSE(find_attachment_file(opened_.backup, "IMG_0001.HEIC").has_value());
  EXPECT_FALSE(find_attachment_file(opened_.backup, "~/Library/SMS/Attachments/zz/IMG_9.HEIC").has_value());
}

TEST_P(EveryKind, AcceptsPagePathsInsideTheBackupOnly) {
  // For the encrypted flavour this path lies in the work folder, so resolving it shows that files
  // there are accepted as well as those in the backup folder.
  const auto attachment = find_attachment_file(opened_.backup, "~/" + attachment_relative);
  ASSERT_TRUE(attachment.has_value());
  const auto resolved = resolve_attachment_path(opened_.backup, attachment->string());
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  // The result is canonical, so the expected path has to be as well, or a symbolic link in the
  // temporary folder's path would make the two differ.
  EXPECT_EQ(*resolved, fs::canonical(*attachment));

  const fs::path dir = opened_.backup.dir;
  // Both planted files exist, so a refusal can only be about where they are. "backup2" begins with
  // the name "backup", and "backup/../secret" begins with the whole folder path: comparing the
  // paths as plain text would let both through.
  testing::write_all(dir.parent_path() / "backup2" / "secret", "x");
  testing::write_all(dir.parent_path() / "secret", "x");
  for (const fs::path& outside : {dir / ".." / "secret", dir.parent_path() / "backup2" / "secret"}) {
    const auto refused = resolve_attachment_path(opened_.backup, outside.string());
    ASSERT_FALSE(refused.has_value()) << outside;
    EXPECT_EQ(refused.error(), "Attachment path is outside the backup directory.");
  }
  // A path inside the backup with nothing there gets a different message from one outside it.
  const auto missing = resolve_attachment_path(opened_.backup, (dir / "nothing").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("Attachment not found: ")) << missing.error();
}

// Gives names such as Kinds/EveryKind.FindsFilesByDomainAndPath/legacy, so a failure shows its
// flavour.
INSTANTIATE_TEST_SUITE_P(Kinds, EveryKind, ::testing::Values(Flavour::plain, Flavour::encrypted, Flavour::legacy),
                         [](const auto& info) { return flavour_name(info.param); });

// The backup is sound and lists a single unrelated file. Each opener must turn the empty lookup
// into an error that names its own database.
TEST(DatabaseOpeners, NameWhatIsMissing) {
  Sandbox sandbox;
  BackupBuilder builder;
  builder.add_file("HomeDomain", "Library/Other", testing::bytes_of("x"));
  const auto opened = write_and_open(builder, sandbox.root() / "empty");
  EXPECT_EQ(messages::open_message_db(opened.backup).error(), "No Messages database (sms.db) found in this backup.");
  EXPECT_EQ(messages::open_contacts_db(opened.backup).error(), "No AddressBook database found in this backup.");
  EXPECT_EQ(messages::open_contact_images_db(opened.backup).error(),
            "No AddressBook images database found in this backup.");
}

// A directory in place of the file gets past the lookup, so the failure comes from SQLite. Just
// the prefix is compared, as the rest is SQLite's text.
TEST(DatabaseOpeners, PassSqliteOpenErrorsOnAfterTheirPrefix) {
  Sandbox sandbox;
  const auto opened = write_and_open(testing::sample_backup(testing::sample_udid), sandbox.root() / "b");
  const auto& sms = *opened.written.find(home_domain, sms_relative);
  fs::remove(sms.stored_path);
  fs::create_directory(sms.stored_path);  // exists, yet no database can be opened there
  const auto connection = messages::open_message_db(opened.backup);
  ASSERT_FALSE(connection.has_value());
  EXPECT_TRUE(connection.error().starts_with("Unable to open sms.db: ")) << connection.error();
}

// A manifest that opens but has no Files table counts as listing nothing. The next test sets the
// limit: a manifest that cannot be opened is an error, not an empty result.
TEST(FindBackupFile, ManifestWithoutFilesTableFindsNothing) {
  Sandbox sandbox;
  auto builder = testing::sample_backup(testing::sample_udid);
  builder.description().defects.manifest_db = fixtures::ManifestDbDefect::without_files_table;
  const auto opened = write_and_open(builder, sandbox.root() / "b");
  const auto found = find_backup_file(opened.backup, home_domain, sms_relative);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_FALSE(found->has_value());
}

TEST(FindBackupFile, UnopenableManifestIsAnError) {
  Sandbox sandbox;
  auto opened = write_and_open(testing::sample_backup(testing::sample_udid), sandbox.root() / "b");
  // Removed after the backup was opened. The lookup still notices, because it opens Manifest.db
  // itself and does not rely on an earlier connection.
  fs::remove(opened.backup.dir / "Manifest.db");
  const auto found = find_backup_file(opened.backup, home_domain, sms_relative);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), "Unable to open Manifest.db: unable to open database file");
}

// Needs no files on disk. The third member decides the layout: a LegacyIndex, even an empty one,
// means flat, so the id starting "ab" lies in /b/ab for the modern backup and directly in /b for
// the legacy one.
TEST(FindBackupFile, StoresModernFilesUnderTheirFirstTwoDigits) {
  OpenBackup modern{"/b", std::nullopt, std::nullopt};
  OpenBackup legacy{"/b", std::nullopt, LegacyIndex{}};
  const std::string id = "ab0123456789abcdef0123456789abcdef012345";
  EXPECT_EQ(backup_file_path(modern, id), fs::path("/b/ab") / id);
  EXPECT_EQ(backup_file_path(legacy, id), fs::path("/b") / id);
}

// --- a crafted Manifest.db: fileIDs that would leave the folders ---

class CraftedFileId : public ::testing::TestWithParam<std::string> {};

// A file id from the manifest becomes part of a path, so one that is not a plain id must count as
// not found. The same is checked at three levels: lookup by name, lookup by id and the path
// helper.
TEST_P(CraftedFileId, IsNotFoundAndTouchesNothingOutside) {
  Sandbox sandbox;
  for (const bool encrypted : {false, true}) {
    auto builder = testing::sample_backup(testing::sample_udid);
    if (encrypted) builder.encrypted("pw");
    // Two levels below the sandbox root, so that climbing out of the folder by one or two steps
    // still lands inside the sandbox, where the planted files are.
    const fs::path dir = sandbox.root() / (encrypted ? "enc" : "plain") / "backup";
    const auto opened = write_and_open(builder, dir);
    // What an unchecked join would read: <dir>/../../planted for "../planted", and its neighbours.
    testing::write_all(sandbox.root() / "planted", "not from the backup");
    testing::write_all(dir.parent_path() / "planted", "not from the backup");
    // An encrypted backup is searched through the decrypted manifest in its work folder, so the
    // change has to be made there; the stored Manifest.db is ciphertext.
    const fs::path manifest = encrypted ? opened.backup.decryption->work_dir / "Manifest.db" : dir / "Manifest.db";
    // The id is pasted into the SQL text as it is, which works because none of the names below
    // contains a quote.
    testing::run_sql(manifest,
                     "UPDATE Files SET fileID = '" + GetParam() + "' WHERE relativePath = '" + sms_relative + "'");
    const auto found = find_backup_file(opened.backup, home_domain, sms_relative);
    ASSERT_TRUE(found.has_value()) << found.error();
    // Not an error either: a malformed id is treated like a file that is not listed.
    EXPECT_FALSE(found->has_value()) << (encrypted ? "encrypted" : "plain");
    EXPECT_FALSE(resolve_backup_file_by_id(opened.backup, GetParam(), std::nullopt)->has_value());
    EXPECT_FALSE(backup_file_path_if_present(opened.backup, GetParam()).has_value());
    if (encrypted) {
      std::size_t folders = 0;
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(sandbox.decryption_root())) ++folders;
      // The plain pass runs first and makes no work folder, so the one entry belongs to the
      // encrypted backup.
      EXPECT_EQ(folders, 1u);  // nothing written beside the work folder
      EXPECT_FALSE(decrypt_backup_file(opened.backup.decryption->work_dir, opened.backup.decryption->keys, GetParam(),
                                       Bytes{1}, sandbox.root() / "planted")
                       .has_value());
    }
  }
}

// Each name breaks the form of forty hexadecimal digits. An absolute one such as "/etc/passwd"
// matters because joining it to a folder with the / operator of std::filesystem drops the folder.
// The names cannot serve as test names, hence the index.
INSTANTIATE_TEST_SUITE_P(Names, CraftedFileId,
                         ::testing::Values("../planted", "../../planted", "/etc/passwd",
                                           "..0123456789abcdef0123456789abcdef012/../planted",
                                           "3d0d7e5fb2ce288813306e4d4636395e047a3d2",    // 39 digits
                                           "3d0d7e5fb2ce288813306e4d4636395e047a3d288",  // 41 digits
                                           "3d/d7e5fb2ce288813306e4d4636395e047a3d28",   // a separator
                                           "zz0d7e5fb2ce288813306e4d4636395e047a3d28",   // not hex
                                           ""),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// --- decrypting single files ---

struct BlobCase {
  const char* name;
  // Changes the file description before the builder sees it, so the damage is part of the
  // generated backup.
  std::function<void(BackupFile&)> spoil;
  std::optional<std::string> error;  // none: the file comes back whole
};

class EncryptedFile : public ::testing::TestWithParam<BlobCase> {};

// Runs each case with the metadata blob as a binary and as an XML property list; the outcome and
// the error text must be the same for both.
TEST_P(EncryptedFile, DecryptsOrReportsTheBlobsFault) {
  Sandbox sandbox;
  for (const auto format : {fixtures::PlistFormat::binary, fixtures::PlistFormat::xml}) {
    // 33 bytes take three blocks of 16, which leaves 15 bytes of padding. A result with the
    // padding left on, or cut to the recorded Size, would therefore differ from contents.
    const Bytes contents = testing::bytes_of("a file of thirty-three bytes....!");
    BackupFile file;
    file.domain = "HomeDomain";
    file.relative_path = "Library/Notes/notes.sqlite";
    file.contents = contents;
    GetParam().spoil(file);
    BackupBuilder builder;
    builder.encrypted("pw");
    builder.description().blob_format = format;
    builder.add_file(file);
    const auto opened =
        write_and_open(builder, sandbox.root() / (format == fixtures::PlistFormat::xml ? "xml" : "binary"));

    const auto found = find_backup_file(opened.backup, file.domain, file.relative_path);
    const fs::path work = opened.backup.decryption->work_dir;
    if (GetParam().error) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error(), *GetParam().error);
      // After a failure nothing may stand under the final name, since a later lookup would take it
      // for a finished copy and reuse it.
      EXPECT_FALSE(fs::exists(work / fixtures::file_id(file.domain, file.relative_path)));
    } else {
      EXPECT_EQ(contents_of(found), contents);
    }
    // Names with ".partial-" belong to copies still being written. None may remain, whether
    // decryption succeeded or failed.
    for (const auto& entry : fs::directory_iterator(work)) {
      EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();
    }
  }
}

// The cases without an error show what is tolerated: a decoy object and a wrong or unreadable
// Size. The others stop at successive steps, from finding the blob through parsing it and
// unwrapping the key to decrypting the stored bytes, and each has a text of its own that tells the
// step.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncryptedFile,
    ::testing::Values(
        BlobCase{"sound", [](BackupFile&) {}, std::nullopt},
        BlobCase{"decoy_with_integer_key_skipped",
                 [](BackupFile& f) { f.blob_defect = BlobDefect::leading_non_uid_key; }, std::nullopt},
        // Phones record too small a Size for some files: the padding says how long the file is.
        BlobCase{"size_too_small", [](BackupFile& f) { f.declared_size = 5; }, std::nullopt},
        BlobCase{"size_too_large", [](BackupFile& f) { f.declared_size = 1000; }, std::nullopt},
        BlobCase{"size_as_text", [](BackupFile& f) { f.blob_defect = BlobDefect::size_as_text; }, std::nullopt},
        BlobCase{"no_blob", [](BackupFile& f) { f.blob_defect = BlobDefect::absent; },
                 "Encrypted file has no metadata blob in Manifest.db."},
        BlobCase{"blob_not_a_plist", [](BackupFile& f) { f.blob_defect = BlobDefect::not_a_plist; },
                 "file blob: not a plist: not a valid XML property list"},
        BlobCase{"no_objects", [](BackupFile& f) { f.blob_defect = BlobDefect::no_objects; }, "file blob: no $objects"},
        BlobCase{"no_encryption_key", [](BackupFile& f) { f.blob_defect = BlobDefect::no_encryption_key; },
                 "file blob: no object with Size + EncryptionKey"},
        BlobCase{"key_without_data", [](BackupFile& f) { f.blob_defect = BlobDefect::encryption_key_without_data; },
                 "file blob: EncryptionKey has no NS.data"},
        BlobCase{"class_not_unlocked", [](BackupFile& f) { f.protection_class = 99; },
                 "no unlocked key for protection class 99"},
        BlobCase{"stored_file_cut", [](BackupFile& f) { f.stored_defect = fixtures::StoredFileDefect::truncated; },
                 "decrypt: ciphertext not block-aligned"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without valid padding, Size is the length; the blob is written by the generator, the ciphertext
// by OpenSSL without padding.
TEST(DecryptWithFileBlob, FallsBackToSizeWhenThePaddingIsNotValid) {
  const Bytes class_key(32, 0x33);
  const Bytes file_key(32, 0x44);
  // Protection class 3 maps to the class key. ClassKey takes a span of exactly 32 bytes, so the
  // vector's length has to be right beforehand; the span constructor does not check it.
  const ClassKeys keys{{3, ClassKey(std::span<const std::uint8_t, 32>(class_key.data(), 32))}};
  const Bytes plaintext = testing::bytes_of("0123456789abcdef");  // ends in '\x66': no valid padding
  // With padding off the input must be whole blocks; the plaintext is exactly 16 bytes.
  const Bytes ciphertext = fixtures::aes256_cbc_encrypt(file_key, plaintext, fixtures::Padding::none);
  // Builds the chain that decryption follows backwards: the class key wraps the file key, the
  // wrapped key goes into the blob with its class number, and the file key encrypts the contents.
  const auto blob = [&](std::uint64_t size, BlobDefect defect) {
    fixtures::FileMetadata metadata;
    metadata.relative_path = "x";
    metadata.size = size;
    metadata.protection_class = 3;
    metadata.encryption_key = fixtures::wrapped_key_blob(3, fixtures::aes_key_wrap(class_key, file_key));
    return fixtures::make_file_blob(metadata, fixtures::PlistFormat::binary, defect);
  };
  // The length is the smaller of Size and the decrypted length: 5 gives "01234", 100 is held to
  // the 16 bytes there are, 0 gives nothing. A Size stored as text counts as 0.
  const std::vector<std::tuple<std::uint64_t, BlobDefect, std::string>> cases = {
      {5, BlobDefect::none, "01234"},
      {16, BlobDefect::none, "0123456789abcdef"},
      {100, BlobDefect::none, "0123456789abcdef"},
      {0, BlobDefect::none, ""},
      {16, BlobDefect::size_as_text, ""},
  };
  for (const auto& [size, defect, expected] : cases) {
    const auto decrypted = decrypt_with_file_blob(keys, blob(size, defect), ciphertext);
    ASSERT_TRUE(decrypted.has_value()) << decrypted.error();
    EXPECT_EQ(testing::text_of(*decrypted), expected) << size;
  }
  // A block of valid padding wins over Size.
  const Bytes padded = fixtures::aes256_cbc_encrypt(file_key, testing::bytes_of("hello"));
  // "hello" is followed by 11 bytes of padding. The result has 5 characters although the blob says
  // 3.
  EXPECT_EQ(testing::text_of(*decrypt_with_file_blob(keys, blob(3, BlobDefect::none), padded)), "hello");
}

// The same through generated backups: valid padding decides the length even against a wrong
// Size, and Size decides it only for a file whose last block is zero-filled instead of padded.
TEST(DecryptBackupFile, LengthFromPaddingAndFromSizeOnlyWithoutIt) {
  Sandbox sandbox;
  const Bytes contents = testing::bytes_of("a file of thirty-three bytes....!");
  Bytes zero_filled = contents;
  // 33 bytes filled with zeros to 48. A last byte of 0 is not valid padding, so decryption has to
  // turn to Size.
  zero_filled.resize(48, 0);
  // One generated file and what must come back. An empty size lets the generator record the true
  // length, 33.
  struct Row {
    const char* name;
    bool zero_filled;
    std::optional<std::uint64_t> size;
    BlobDefect defect;
    Bytes expected;
  };
  // The four padded rows return the whole file whatever Size says. The filled ones follow it: 33
  // gives the contents, 5 the first five bytes, 1000 is held to 48 and so keeps the 15 zeros, and
  // text counts as 0.
  const std::vector<Row> rows = {
      {"padded_size_right", false, std::nullopt, BlobDefect::none, contents},
      {"padded_size_too_small", false, 5, BlobDefect::none, contents},
      {"padded_size_too_large", false, 1000, BlobDefect::none, contents},
      {"padded_size_zero", false, 0, BlobDefect::none, contents},
      {"filled_size_right", true, std::nullopt, BlobDefect::none, contents},
      {"filled_size_too_small", true, 5, BlobDefect::none, Bytes(contents.begin(), contents.begin() + 5)},
      {"filled_size_too_large", true, 1000, BlobDefect::none, zero_filled},
      {"filled_size_as_text", true, std::nullopt, BlobDefect::size_as_text, Bytes{}},
  };
  for (const auto& row : rows) {
    BackupFile file;
    file.domain = "HomeDomain";
    file.relative_path = "Library/Notes/notes.sqlite";
    file.contents = contents;
    file.zero_filled = row.zero_filled;
    file.declared_size = row.size;
    file.blob_defect = row.defect;
    BackupBuilder builder;
    builder.encrypted("pw");
    builder.add_file(file);
    // Each row has a folder of its own, so no decrypted copy from an earlier row can be reused.
    const auto opened = write_and_open(builder, sandbox.root() / row.name);
    EXPECT_EQ(contents_of(find_backup_file(opened.backup, file.domain, file.relative_path)), row.expected) << row.name;
  }
}

TEST(DecryptBackupFile, ConcurrentRequestsShareOneCopy) {
  Sandbox sandbox;
  auto builder = testing::sample_backup(testing::sample_udid);
  builder.encrypted("pw");
  const auto opened = write_and_open(builder, sandbox.root() / "enc");
  // Filled with an error beforehand, so a thread that stored nothing would show up as "not run".
  // Each thread writes its own element and the vector is not resized, so no lock is needed here.
  std::vector<FoundFile> results(8, std::unexpected(std::string("not run")));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = find_backup_file(opened.backup, home_domain, sms_relative); });
  }
  // The results may be read only after the join.
  for (auto& thread : threads) thread.join();
  const auto& sms = *opened.written.find(home_domain, sms_relative);
  for (const auto& result : results) {
    EXPECT_EQ(contents_of(result), sms.contents);
    // The eight callers get the same path, and the contents behind it are complete for each of
    // them.
    EXPECT_EQ(**result, opened.backup.decryption->work_dir / sms.file_id);
  }
  for (const auto& entry : fs::directory_iterator(opened.backup.decryption->work_dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();
  }
}

TEST(DecryptBackupFile, ReusesADecryptedCopyWithoutReadingTheStoredFile) {
  Sandbox sandbox;
  auto builder = testing::sample_backup(testing::sample_udid);
  builder.encrypted("pw");
  const auto opened = write_and_open(builder, sandbox.root() / "enc");
  const auto& sms = *opened.written.find(home_domain, sms_relative);
  ASSERT_EQ(contents_of(find_backup_file(opened.backup, home_domain, sms_relative)), sms.contents);
  // The seven bytes of "garbage" are not a whole cipher block, so reading the stored file again
  // would fail. It is overwritten and not removed, because a missing stored file counts as not
  // found even when a copy exists.
  testing::write_all(sms.stored_path, "garbage");
  EXPECT_EQ(contents_of(find_backup_file(opened.backup, home_domain, sms_relative)), sms.contents);
}

// --- the iOS version ---

TEST(BackupIosMajorVersion, ReadsTheNumberBeforeTheFirstDot) {
  // The accepted form is one optional plus sign and digits up to the first dot or the end, within
  // 32 bits. 4294967295 is the largest value that fits and one more gives nothing, as do a minus
  // sign, a leading space, a second plus and a missing number.
  Sandbox sandbox;
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"17.5.1", 17},
      {"9.3.5", 9},
      {"17", 17},
      {"+12.1", 12},
      {"beta", std::nullopt},
      {"", std::nullopt},
      {"-1.0", std::nullopt},
      {" 17.1", std::nullopt},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"++12", std::nullopt},
      {".5", std::nullopt},
  };
  // Numbers the folders across both formats, 0 to 23 for the twelve versions, so no backup is
  // written over another.
  int n = 0;
  for (const auto format : {fixtures::PlistFormat::xml, fixtures::PlistFormat::binary}) {
    for (const auto& [version, expected] : cases) {
      BackupBuilder builder;
      builder.ios_version(version).plist_format(format);
      const fs::path dir = sandbox.root() / std::to_string(n++);
      ASSERT_TRUE(builder.write(dir).has_value());
      EXPECT_EQ(backup_ios_major_version(dir), expected) << "'" << version << "'";
    }
  }
  // A backup without Info.plist has no version, which is an empty result and not a failure.
  BackupBuilder without_info;
  without_info.description().defects.omit_info_plist = true;
  ASSERT_TRUE(without_info.write(sandbox.root() / "none").has_value());
  EXPECT_EQ(backup_ios_major_version(sandbox.root() / "none"), std::nullopt);
}

// --- re-encrypting a trimmed Manifest.db ---

TEST(EncryptManifestDb, ZeroFillsToTheBlockAndReadsBack) {
  Sandbox sandbox;
  auto builder = testing::sample_backup(testing::sample_udid);
  builder.encrypted("pw");
  const auto opened = write_and_open(builder, sandbox.root() / "enc");
  // One length that fills its blocks exactly and one a byte over: 4096 stays 4096, with no extra
  // block, and 4097 grows to 4112.
  for (const std::size_t length : {4096u, 4097u}) {
    // Trailing bytes of 0x07 look like seven bytes of valid padding. They must survive the round
    // trip, so decrypting a manifest may not strip padding as decrypting a file does.
    Bytes plaintext(length, 0x07);
    // The length is given because the 16-byte SQLite header ends in a zero byte, at which a view
    // made from the literal alone would stop.
    const std::string_view header("SQLite format 3\0", 16);
    std::copy(header.begin(), header.end(), plaintext.begin());
    const auto ciphertext = encrypt_manifest_db(opened.backup, plaintext);
    ASSERT_TRUE(ciphertext.has_value()) << ciphertext.error();
    EXPECT_EQ(ciphertext->size(), (length + 15) / 16 * 16);
    const auto back =
        decrypt_manifest_db(opened.backup.decryption->keys, opened.written.secrets->manifest_key_blob, *ciphertext);
    ASSERT_TRUE(back.has_value()) << back.error();
    // The zero fill is not removed on reading back: for 4097 the result ends in 15 zeros.
    plaintext.resize(ciphertext->size(), 0);
    EXPECT_EQ(*back, plaintext);
  }
  const auto plain = write_and_open(testing::sample_backup(testing::sample_udid), sandbox.root() / "plain");
  EXPECT_EQ(encrypt_manifest_db(plain.backup, Bytes(16)).error(), "Not an encrypted backup. Nothing to re-encrypt.");
}

}  // namespace
}  // namespace vlm::backup
