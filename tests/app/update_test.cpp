/*
 * Follows an update from its release description to the replaced installation: versions and dates
 * are parsed, signatures verified, archives unpacked over an old tree, and the client joins these
 * steps. Keys and signatures come from the real `minisign` program, which must be runnable, and
 * packages are built with libarchive. In the server tests a release is published on a loopback
 * server, check_for_update stores it in PendingUpdate, and install_update takes it out again, so
 * an install needs a check before it. The command tests run the same path through the dispatcher
 * with settings from the environment.
 */
#include "app/update.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "app/update_install.hpp"
#include "app/update_release.hpp"
#include "app/update_signature.hpp"
#include "platform/process.hpp"
#include "stand-ins/loopback_server.hpp"
#include "support/headless_host.hpp"
#include "support/temp_tree.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"

namespace vlm::app {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::StandInResponse;

// ---------------------------------------------------------------------------------------------
// Helpers: a scratch folder, minisign keys and signatures, archives.

struct ScratchDir : vlm::testing::TempTree {
  ScratchDir() : TempTree("vlm-update") {}
};

// The helpers throw instead of returning errors: a failure in the test's own preparation then ends
// the test at once, with the path and the cause in the message.
std::string read_text(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) throw std::runtime_error(path.string() + ": " + text.error());
  return *text;
}

// Creates the parent folders first, so callers can name a file deep in a tree that does not exist
// yet.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  auto written = util::write_file_atomic(path, text);
  if (!written) throw std::runtime_error(path.string() + ": " + written.error());
}

void run_tool(const std::vector<std::string>& argv) {
  platform::ProcessOptions options;
  options.timeout = std::chrono::seconds(30);
  auto result = platform::run_process(argv, options);
  if (!result) throw std::runtime_error(argv[0] + " could not run: " + result.error().message);
  // A program that ran but exited with an error is as fatal as one that could not start, and its
  // standard error becomes the message.
  if (!result->success()) throw std::runtime_error(argv[0] + " failed: " + result->standard_error);
}

// The secret key stays on disk and is passed by path, since the signing program reads it itself.
// The public key is kept in two forms because the parser accepts both.
struct MinisignKeys {
  fs::path secret;
  std::string configured;  // Base64 of the public key file, as the configuration holds it
  std::string key_line;    // the public key file's second line
};

MinisignKeys make_keys(const fs::path& folder, const std::string& name) {
  const fs::path public_file = folder / (name + ".pub");
  const fs::path secret_file = folder / (name + ".key");
  // `-W` makes a key without a password, so the program does not wait for one to be typed.
  run_tool({"minisign", "-G", "-W", "-p", public_file.string(), "-s", secret_file.string()});
  const std::string text = read_text(public_file);
  const auto newline = text.find('\n');
  // A public key file is a comment line followed by the key line, so the key starts after the
  // first newline. Line ends are stripped from it below.
  std::string key_line = text.substr(newline + 1);
  while (!key_line.empty() && (key_line.back() == '\n' || key_line.back() == '\r')) key_line.pop_back();
  // The configured form wraps the whole file, comment included, so it is Base64 around a text
  // whose second line is Base64 again.
  return {secret_file, util::base64_encode(text), key_line};
}

enum class SignatureForm { prehashed, legacy };

// The Base64 of the .minisig file, as a release description carries it.
std::string sign(const MinisignKeys& keys, const fs::path& file, SignatureForm form = SignatureForm::prehashed) {
  // The signature lands beside the file, so signing plain.bin gives plain.bin.minisig. Some tests
  // read it back under that name.
  const fs::path signature = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S",          "-s", keys.secret.string(),
                                   "-m",       file.string(), "-x", signature.string()};
  // Inserted right after "-S", giving `minisign -S -l -s ...`. The legacy form signs the file's
  // bytes themselves, the default form a hash of them.
  if (form == SignatureForm::legacy) argv.insert(argv.begin() + 2, "-l");
  run_tool(argv);
  return util::base64_encode(read_text(signature));
}

struct TreeEntry {
  enum class Kind { file, folder, symlink, hardlink };
  std::string path;
  std::string contents;  // a file's bytes or a link's target (a hard link's: a path of the archive)
  int mode = 0644;
  Kind kind = Kind::file;
};

// A gzip-compressed tar archive of the entries, written exactly as given.
std::string make_tar_gz(const fs::path& folder, const std::vector<TreeEntry>& entries) {
  const fs::path file = folder / "built.tar.gz";
  // The deleter frees the writer on every way out, including the throw below.
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  if (archive_write_open_filename(writer.get(), file.c_str()) != ARCHIVE_OK) throw std::runtime_error("archive open");
  for (const auto& item : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), item.path.c_str());
    archive_entry_set_perm(entry.get(), item.mode);
    switch (item.kind) {
      case TreeEntry::Kind::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // A tar header comes before the data and states its length, so the size must be set before
        // the header is written.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.contents.size()));
        break;
      case TreeEntry::Kind::folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case TreeEntry::Kind::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), item.contents.c_str());
        break;
      case TreeEntry::Kind::hardlink:
        // In libarchive a hard link is a regular file entry with a link target set. It carries no
        // bytes of its own, hence the size of zero.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), item.contents.c_str());
        archive_entry_set_size(entry.get(), 0);
        break;
    }
    archive_write_header(writer.get(), entry.get());
    // Folders and links consist of their header alone.
    if (item.kind == TreeEntry::Kind::file)
      archive_write_data(writer.get(), item.contents.data(), item.contents.size());
  }
  // Closing writes the end of the archive and flushes the gzip stream. Left to the deleter, that
  // would happen after the file had been read below.
  archive_write_close(writer.get());
  // Each call reuses the same file name, but the bytes are returned, so packages built earlier
  // stay as they were.
  return read_text(file);
}

// A complete, installable package: the marker file, an executable with mode 0755, a resource and a
// link. The link's target is not in the package, so it has to be installed as a dangling link. The
// old tree's resource is missing on purpose, to show that it goes away.
const std::vector<TreeEntry> new_tree = {
    {".velmarinth-installation", ""},
    {"velmarinth", "#!/bin/sh\necho new\n", 0755},
    {"resources", "", 0755, TreeEntry::Kind::folder},
    {"resources/new.txt", "new resource"},
    {"libvlm.so", "libvlm.so.2", 0777, TreeEntry::Kind::symlink},
};

// The installed tree as "path=contents" lines, links as "path->target".
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> lines;
  // The iterator does not descend into linked folders by default, so a link cannot pull files from
  // elsewhere into the listing.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto relative = fs::relative(it->path(), root).string();
    // Links are tested first because is_regular_file looks through them: a link to a file would be
    // listed with that file's contents, and a dangling one would fall through to the folder form.
    if (it->is_symlink()) {
      lines.push_back(relative + "->" + fs::read_symlink(it->path()).string());
    } else if (it->is_regular_file()) {
      lines.push_back(relative + "=" + read_text(it->path()));
    } else {
      lines.push_back(relative + "/");
    }
  }
  // Folder iteration has no fixed order, so the lines are sorted to be comparable.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Lists one level without descending. Used on the parent of the installation, it reveals working
// folders left beside it.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------------------------
// Versions, dates and the small texts.

TEST(UpdateVersion, ComparesAsSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Each row gives the sign of comparing `a` with `b`. The last one uses 18446744073709551615, the
  // largest unsigned 64-bit value, as a major number.
  const Case cases[] = {
      {"1.1.0", "1.1.0", 0},
      {"1.1.1", "1.1.0", 1},
      {"1.2.0", "1.1.9", 1},
      {"2.0.0", "1.99.99", 1},
      {"1.10.0", "1.9.0", 1},  // numbers, not text
      {"1.1.0-beta.1", "1.1.0", -1},
      {"1.1.0-alpha", "1.1.0-alpha.1", -1},
      {"1.1.0-alpha.1", "1.1.0-alpha.beta", -1},  // numeric identifiers rank lower
      {"1.1.0-beta.2", "1.1.0-beta.11", -1},
      {"1.1.0-rc.1", "1.1.0-beta.11", 1},
      {"1.1.0+build.5", "1.1.0+build.4", 0},  // build metadata takes no part
      {"18446744073709551615.0.0", "1.0.0", 1},
  };
  for (const auto& c : cases) {
    const auto a = SemanticVersion::parse(c.a);
    const auto b = SemanticVersion::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const int order = compare_versions(*a, *b);
    // The comparison may return any positive or negative number; this reduces it to 1, 0 or -1 to
    // match the table.
    EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, which catches a comparison that is right in one
    // direction alone.
    EXPECT_EQ((compare_versions(*b, *a) > 0) - (compare_versions(*b, *a) < 0), -c.order) << c.b << " vs " << c.a;
  }
}

TEST(UpdateVersion, RejectsWhatIsNoSemanticVersion) {
  // Among these are leading zeros (01.1.0, and 01 as a pre-release number), empty identifiers
  // (a..b) and a major number one above the 64-bit limit, which must be refused instead of
  // wrapping to 0.
  for (const char* text : {"", "1", "1.1", "1.1.0.0", "v1.1.0", "01.1.0", "1.01.0", "1.1.0-", "1.1.0-01", "1.1.0-a..b",
                           "1.1.0+", "1.1.0 ", "1.1.x", "-1.1.0", "18446744073709551616.0.0", "1.1.0-beta_1"}) {
    EXPECT_FALSE(SemanticVersion::parse(text)) << '"' << text << '"';
  }
  // A lone 0 is a valid numeric identifier, unlike 01.
  EXPECT_TRUE(SemanticVersion::parse("1.1.0-0.3.7"));
  // Hyphens are ordinary characters inside identifiers: the pre-release parts are `x-y-z` and
  // `--`, and what follows the plus sign is build metadata.
  EXPECT_TRUE(SemanticVersion::parse("1.0.0-x-y-z.--+exp.sha.5114f85"));
}

TEST(UpdateDate, WritesTheDateTextOfTheRelease) {
  // The hour loses its leading zero while minutes and seconds keep theirs, so 08:05:09 becomes
  // 8:05:09. The fraction has one to nine digits, and the offset gains a seconds part. The time
  // stays in its own offset and is not converted to UTC.
  const std::pair<const char*, const char*> cases[] = {
      // whole seconds and UTC
      {"2025-06-01T12:00:00Z", "2025-06-01 12:00:00.0 +00:00:00"},
      {"2025-06-01T00:00:00Z", "2025-06-01 0:00:00.0 +00:00:00"},
      // fractions lose their trailing zeros only
      {"2025-06-01T08:05:09.25+02:00", "2025-06-01 8:05:09.25 +02:00:00"},
      {"2025-06-01T08:05:09.250000000+02:00", "2025-06-01 8:05:09.25 +02:00:00"},
      {"2025-06-01T08:05:09.000000001Z", "2025-06-01 8:05:09.000000001 +00:00:00"},
      {"2025-06-01T08:05:09.1234567891Z", "2025-06-01 8:05:09.123456789 +00:00:00"},
      {"2025-06-01T08:05:09.000Z", "2025-06-01 8:05:09.0 +00:00:00"},
      // offsets
      {"2025-12-31T23:59:59-05:30", "2025-12-31 23:59:59.0 -05:30:00"},
      {"2025-01-01T10:00:00-00:30", "2025-01-01 10:00:00.0 -00:30:00"},
      {"2025-01-01T10:00:00-00:00", "2025-01-01 10:00:00.0 +00:00:00"},
      {"2025-01-01t10:00:00z", "2025-01-01 10:00:00.0 +00:00:00"},
      {"0999-02-03T04:05:06+14:00", "0999-02-03 4:05:06.0 +14:00:00"},
      {"2024-02-29T01:02:03Z", "2024-02-29 1:02:03.0 +00:00:00"},
  };
  for (const auto& [given, written] : cases) {
    const auto date = ReleaseDate::parse_rfc3339(given);
    ASSERT_TRUE(date) << given;
    EXPECT_EQ(format_release_date(*date), written) << given;
  }
}

TEST(UpdateDate, RejectsWhatIsNoRfc3339Time) {
  // The dates are checked against the calendar: 29 February is refused for 2025 but accepted for
  // 2024 above. A leap second (12:00:60), a one-digit offset hour and a trailing blank are refused
  // as well.
  for (const char* text :
       {"", "2025-06-01", "2025-06-01T12:00:00", "2025-06-01T12:00Z", "2025-13-01T12:00:00Z", "2025-02-29T12:00:00Z",
        "2025-06-31T12:00:00Z", "2025-06-01T24:00:00Z", "2025-06-01T12:60:00Z", "2025-06-01T12:00:60Z",
        "2025-06-01T12:00:00.Z", "2025-06-01T12:00:00+2:00", "2025-06-01T12:00:00+24:00", "2025-06-01T12:00:00Z ",
        "25-06-01T12:00:00Z", "2025/06/01T12:00:00Z"}) {
    EXPECT_FALSE(ReleaseDate::parse_rfc3339(text)) << '"' << text << '"';
  }
}

TEST(UpdateTexts, ContentLengthAndDownloadStatus) {
  EXPECT_EQ(parse_content_length("350"), 350u);
  // One leading plus sign is accepted, two are not.
  EXPECT_EQ(parse_content_length("+350"), 350u);
  // The largest 64-bit value still fits; the number one above it, in the list below, yields no
  // length instead of a wrapped one.
  EXPECT_EQ(parse_content_length("18446744073709551615"), 18446744073709551615u);
  for (const char* bad : {"", "+", "-1", "3 50", "0x10", "350 ", "18446744073709551616", "++1"}) {
    EXPECT_EQ(parse_content_length(bad), std::nullopt) << '"' << bad << '"';
  }
  // The backquotes belong to the message. The reason after the number is looked up from the status
  // code, and a code without a known reason gets the placeholder shown for 599.
  EXPECT_EQ(download_status_error(404), "`Download request failed with status: 404 Not Found`");
  EXPECT_EQ(download_status_error(503), "`Download request failed with status: 503 Service Unavailable`");
  EXPECT_EQ(download_status_error(599), "`Download request failed with status: 599 <unknown status code>`");
}

TEST(UpdateDescription, ReadsTheReleaseAndItsPackageForThisTarget) {
  // The other platform's package is listed first, so taking the first entry would fail here. The
  // unknown member `extra` must be ignored.
  const auto release = parse_release_description(R"({
    "version": "1.2.0", "notes": "Faster search", "pub_date": "2025-06-01T12:00:00Z",
    "platforms": {
      "windows-x86_64": {"url": "https://example.test/w.msi", "signature": "w"},
      "linux-x86_64": {"url": "https://example.test/l.tar.gz", "signature": "l"}
    }, "extra": [1, 2]
  })",
                                                 "linux-x86_64");
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->version, "1.2.0");
  EXPECT_EQ(release->notes, "Faster search");
  ASSERT_TRUE(release->date);
  EXPECT_EQ(format_release_date(*release->date), "2025-06-01 12:00:00.0 +00:00:00");
  EXPECT_EQ(release->package_url, "https://example.test/l.tar.gz");
  EXPECT_EQ(release->signature, "l");
}

TEST(UpdateDescription, RefusesDescriptionsItCannotUse) {
  // Several rows have a bad field and also an empty `platforms`, yet expect the message about the
  // field, so the fields are checked before a package is looked up. The last row repeats
  // `version`: a duplicate key makes the text unreadable instead of letting one value win.
  const std::pair<const char*, const char*> cases[] = {
      {"not json", "The release description could not be read"},
      {"[]", "it is not a JSON object"},
      {R"({"platforms": {}})", "`version` is missing"},
      {R"({"version": 2, "platforms": {}})", "`version` is not a text"},
      {R"({"version": "1.2", "platforms": {}})", "the version \"1.2\" is not a semantic version"},
      {R"({"version": "1.2.0", "notes": 5, "platforms": {}})", "`notes` is not a text"},
      {R"({"version": "1.2.0", "pub_date": "yesterday", "platforms": {}})", "`pub_date` \"yesterday\""},
      {R"({"version": "1.2.0"})", "`platforms` is missing"},
      {R"({"version": "1.2.0", "platforms": {"windows-x86_64": {}}})",
       "The release 1.2.0 has no package for linux-x86_64."},
      {R"({"version": "1.2.0", "platforms": {"linux-x86_64": {"signature": "s"}}})", "`url` is missing"},
      {R"({"version": "1.2.0", "platforms": {"linux-x86_64": {"url": "u"}}})", "`signature` is missing"},
      {R"({"version": "1.2.0", "version": "1.3.0", "platforms": {}})", "could not be read"},
  };
  for (const auto& [text, expected] : cases) {
    const auto release = parse_release_description(text, "linux-x86_64");
    ASSERT_FALSE(release) << text;
    EXPECT_THAT(release.error(), HasSubstr(expected)) << text;
  }
}

// ---------------------------------------------------------------------------------------------
// Signatures, checked against minisign's own output.

class UpdateSignature : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<ScratchDir>();
    keys_ = std::make_unique<MinisignKeys>(make_keys(folder_->path(), "release"));
    other_keys_ = std::make_unique<MinisignKeys>(make_keys(folder_->path(), "other"));
  }
  static void TearDownTestSuite() {
    // The keys hold paths into the folder, so they are dropped before the folder itself.
    keys_.reset();
    other_keys_.reset();
    folder_.reset();
  }

  // Writes into the folder shared by the suite. Reusing a name replaces both the file and its
  // signature.
  static std::string signed_file(const std::string& name, const std::string& contents, SignatureForm form,
                                 const MinisignKeys& keys) {
    const fs::path file = folder_->path() / name;
    write_text(file, contents);
    return sign(keys, file, form);
  }

  static MinisignPublicKey key() {
    auto key = parse_minisign_public_key(keys_->configured);
    EXPECT_TRUE(key) << key.error();
    return *key;
  }

  static inline std::unique_ptr<ScratchDir> folder_;
  static inline std::unique_ptr<MinisignKeys> keys_;
  static inline std::unique_ptr<MinisignKeys> other_keys_;
};

TEST_F(UpdateSignature, BothFormsVerifyAndAnyChangedByteFails) {
  const std::string package(100000, 'p');
  for (const auto form : {SignatureForm::prehashed, SignatureForm::legacy}) {
    const auto signature = signed_file("package.bin", package, form, *keys_);
    EXPECT_TRUE(verify_minisign(package, signature, key())) << static_cast<int>(form);

    std::string changed = package;
    // Any index below 100000 would do; one in the middle shows that more than the ends of the
    // package is covered.
    changed[54321] = 'q';
    const auto tampered = verify_minisign(changed, signature, key());
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error(), "The update package's signature is not valid.");
    // A package that is longer than the signed one, or empty, must fail as well.
    EXPECT_FALSE(verify_minisign(package + "x", signature, key()));
    EXPECT_FALSE(verify_minisign("", signature, key()));
  }
}

TEST_F(UpdateSignature, TheSignatureFileTextItselfIsAcceptedToo) {
  const std::string package = "plain text signature";
  const auto encoded = signed_file("plain.bin", package, SignatureForm::prehashed, *keys_);
  // The raw text of the signature file, without the Base64 layer that a release description puts
  // around it.
  std::string decoded = read_text(folder_->path() / "plain.bin.minisig");
  EXPECT_TRUE(verify_minisign(package, decoded, key()));
}

TEST_F(UpdateSignature, AnotherKeysSignatureIsRefused) {
  const std::string package = "signed by someone else";
  const auto signature = signed_file("other.bin", package, SignatureForm::prehashed, *other_keys_);
  const auto result = verify_minisign(package, signature, key());
  ASSERT_FALSE(result);
  // A signature names the id of its key, so a foreign key is reported as such and not as a damaged
  // package.
  EXPECT_EQ(result.error(), "The update package was signed with a different key than the update key.");
}

TEST_F(UpdateSignature, AChangedTrustedCommentIsRefused) {
  const std::string package = "comment";
  signed_file("comment.bin", package, SignatureForm::prehashed, *keys_);
  std::string text = read_text(folder_->path() / "comment.bin.minisig");
  // The untrusted comment may change freely; the trusted one may not.
  std::string loose = text;
  // Inserting just behind the fixed prefix changes the comment while the line keeps its expected
  // form.
  loose.insert(std::string("untrusted comment: ").size(), "x");
  EXPECT_TRUE(verify_minisign(package, util::base64_encode(loose), key()));
  // The leading newline in the search text is needed: the first line reads "untrusted comment: ",
  // which contains "trusted comment: " and would be found first.
  const auto at = text.find("\ntrusted comment: ") + std::string("\ntrusted comment: ").size();
  text.insert(at, "x");
  const auto result = verify_minisign(package, util::base64_encode(text), key());
  ASSERT_FALSE(result);
  // The package still matches its own signature here, so this message comes from the separate
  // check on the comment.
  EXPECT_EQ(result.error(), "The update signature's trusted comment is not valid.");
}

TEST_F(UpdateSignature, MalformedSignaturesAreUnreadable) {
  // The faults lie at different depths: no text, no Base64, Base64 of something else, a file with
  // four lines whose Base64 parts are too short (AAAA is three bytes), and a file that stops after
  // its first line.
  for (const std::string& bad :
       std::vector<std::string>{"", "not base64!", util::base64_encode("hello"),
                                util::base64_encode("untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n"),
                                util::base64_encode("untrusted comment: x\n")}) {
    const auto result = verify_minisign("data", bad, key());
    ASSERT_FALSE(result) << bad;
    EXPECT_THAT(result.error(), HasSubstr("The update signature could not be read")) << bad;
  }
}

TEST_F(UpdateSignature, PublicKeyForms) {
  // The same key in its three accepted forms: the Base64 of the whole file, the bare key line, and
  // the file's text.
  const auto from_configuration = parse_minisign_public_key(keys_->configured);
  const auto from_line = parse_minisign_public_key(keys_->key_line);
  const auto from_file_text = parse_minisign_public_key(read_text(folder_->path() / "release.pub"));
  ASSERT_TRUE(from_configuration && from_line && from_file_text);
  EXPECT_EQ(from_configuration->key, from_line->key);
  EXPECT_EQ(from_configuration->key_id, from_file_text->key_id);
  // The last text has the right two lines, but its key part decodes to three bytes, too short for
  // a key.
  for (const std::string& bad :
       std::vector<std::string>{"", "garbage", util::base64_encode("untrusted comment: x\nAAAA\n")}) {
    const auto key = parse_minisign_public_key(bad);
    ASSERT_FALSE(key) << bad;
    EXPECT_THAT(key.error(), HasSubstr("The update public key is not valid")) << bad;
  }
}

// ---------------------------------------------------------------------------------------------
// Installing a package tree.

class UpdateInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installation is the sole entry of `opt`, so whatever else appears there was left by the
    // installer.
    install_dir_ = scratch_.path() / "opt" / "velmarinth";
    write_text(install_dir_ / "velmarinth", "#!/bin/sh\necho old\n");
    write_text(install_dir_ / installation_marker, "");
    fs::permissions(install_dir_ / "velmarinth", fs::perms(0755));
    write_text(install_dir_ / "resources" / "old.txt", "old resource");
    // Taken last, once the tree is complete; a test that changes the tree afterwards must take it
    // again.
    old_listing_ = listing(install_dir_);
  }

  // Compares names, file contents and link targets, then checks that nothing new stands beside the
  // installation. Permissions are not part of the listing.
  void expect_untouched() {
    EXPECT_EQ(listing(install_dir_), old_listing_);
    EXPECT_THAT(names_in(install_dir_.parent_path()), ElementsAre("velmarinth")) << "a scratch folder was left behind";
  }

  InstallTarget target() const { return {install_dir_, "velmarinth"}; }

  ScratchDir scratch_;
  fs::path install_dir_;
  std::vector<std::string> old_listing_;
};

TEST_F(UpdateInstall, ReplacesTheWholeTree) {
  // Given with a trailing "/", as a configured folder may be.
  const auto executable =
      install_package_tree(make_tar_gz(scratch_.path(), new_tree), {install_dir_.string() + "/", "velmarinth"});
  ASSERT_TRUE(executable) << executable.error();
  // The returned path is the plain one, without the doubled separator that the trailing "/" could
  // have left in it.
  EXPECT_EQ(*executable, install_dir_ / "velmarinth");
  // resources/old.txt is gone, so the tree was exchanged as a whole and the new files were not
  // merged into the old ones.
  EXPECT_THAT(listing(install_dir_), ElementsAre(".velmarinth-installation=", "libvlm.so->libvlm.so.2", "resources/",
                                                 "resources/new.txt=new resource", "velmarinth=#!/bin/sh\necho new\n"));
  EXPECT_NE(fs::status(*executable).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_THAT(names_in(install_dir_.parent_path()), ElementsAre("velmarinth"));
}

TEST_F(UpdateInstall, HardLinksWithinThePackageAreInstalled) {
  auto tree = new_tree;
  tree.push_back({"resources/same.txt", "resources/new.txt", 0644, TreeEntry::Kind::hardlink});
  // The target is written with a leading "./" although the package holds it as `velmarinth`; both
  // spellings must lead to the same file.
  tree.push_back({"velmarinth-alias", "./velmarinth", 0755, TreeEntry::Kind::hardlink});
  const auto executable = install_package_tree(make_tar_gz(scratch_.path(), tree), target());
  ASSERT_TRUE(executable) << executable.error();
  EXPECT_EQ(read_text(install_dir_ / "resources" / "same.txt"), "new resource");
  // A copy would pass the content check above. fs::equivalent holds only if both names lead to one
  // file.
  EXPECT_TRUE(fs::equivalent(install_dir_ / "resources" / "same.txt", install_dir_ / "resources" / "new.txt"));
  EXPECT_TRUE(fs::equivalent(install_dir_ / "velmarinth-alias", install_dir_ / "velmarinth"));
}

TEST_F(UpdateInstall, RefusedPackagesLeaveTheOldTreeWhole) {
  struct Case {
    std::string name;
    std::string package;
    std::string error;
  };
  const auto tar = [&](std::vector<TreeEntry> entries) { return make_tar_gz(scratch_.path(), entries); };
  std::string truncated = tar(new_tree);
  // Where unpacking notices the cut depends on the data, so this case expects just the prefix that
  // the installer's errors share.
  truncated.resize(truncated.size() / 2);
  // The expected texts also fix the order of the checks. Most of these packages lack the marker
  // yet are refused for a bad path or link, so unpacking comes first. The one whose executable has
  // mode 0644 lacks it too and is refused for the executable, so that check comes before the
  // marker.
  const Case cases[] = {
      {"not an archive", std::string(300, 'z'), "the package is not an archive"},
      {"truncated", truncated, "The update could not be installed: "},
      {"no executable", tar({{".velmarinth-installation", ""}, {"resources/new.txt", "x"}}),
       "the package has no executable velmarinth"},
      {"no installation marker", tar({{"velmarinth", "x", 0755}}), "the package is not an installation tree"},
      {"executable not executable", tar({{"velmarinth", "x", 0644}}), "the package has no executable velmarinth"},
      {"executable is a folder", tar({{"velmarinth", "", 0755, TreeEntry::Kind::folder}}), "no executable"},
      {"parent path", tar({{"velmarinth", "x", 0755}, {"../escaped.txt", "x"}}), "leaves the folder"},
      {"nested parent path", tar({{"velmarinth", "x", 0755}, {"a/../../escaped.txt", "x"}}), "leaves the folder"},
      {"absolute path", tar({{"velmarinth", "x", 0755}, {"/tmp/vlm-absolute.txt", "x"}}), "the absolute path"},
      {"through a link",
       tar({{"velmarinth", "x", 0755},
            {"out", "/tmp", 0777, TreeEntry::Kind::symlink},
            {"out/vlm-through-link.txt", "x"}}),
       "couldn't unpack"},
      // Hard links must name a file the package itself holds.
      {"hard link out of the folder",
       tar({{"velmarinth", "x", 0755}, {"passwd", "../../../../../../etc/passwd", 0644, TreeEntry::Kind::hardlink}}),
       "leaves the folder"},
      {"hard link to an absolute path",
       tar({{"velmarinth", "x", 0755}, {"passwd", "/etc/passwd", 0644, TreeEntry::Kind::hardlink}}),
       "the absolute path"},
      {"hard link through a link",
       tar({{"velmarinth", "x", 0755},
            {"etc", "/etc", 0777, TreeEntry::Kind::symlink},
            {"passwd", "etc/passwd", 0644, TreeEntry::Kind::hardlink}}),
       "not a file of the package"},
      {"hard link to a folder",
       tar({{"velmarinth", "x", 0755},
            {"resources", "", 0755, TreeEntry::Kind::folder},
            {"alias", "resources", 0644, TreeEntry::Kind::hardlink}}),
       "not a file of the package"},
      {"hard link to a file not yet unpacked",
       tar({{"velmarinth", "x", 0755}, {"alias", "later.txt", 0644, TreeEntry::Kind::hardlink}, {"later.txt", "x"}}),
       "not a file of the package"},
  };
  for (const auto& c : cases) {
    const auto result = install_package_tree(c.package, target());
    ASSERT_FALSE(result) << c.name;
    EXPECT_THAT(result.error(), HasSubstr(c.error)) << c.name;
    EXPECT_TRUE(result.error().starts_with("The update could not be installed: ")) << result.error();
    // Run after each case, so a refusal that damages the old tree is reported at the case that
    // caused it and not at the end.
    expect_untouched();
  }
  // Seen from a folder beside the installation, "../escaped.txt" would land in `opt`. The two
  // names in /tmp below lie outside the scratch folder, so no listing would show them.
  EXPECT_FALSE(fs::exists(scratch_.path() / "opt" / "escaped.txt"));
  EXPECT_FALSE(fs::exists("/tmp/vlm-absolute.txt"));
  EXPECT_FALSE(fs::exists("/tmp/vlm-through-link.txt"));
}

// An executable in a shared folder such as ~/.local/bin: swapping that folder would take every
// other program in it along.
TEST_F(UpdateInstall, AFolderThatIsNotTheApplicationsOwnIsNeverReplaced) {
  fs::remove(install_dir_ / installation_marker);
  write_text(install_dir_ / "some-other-program", "keep me");
  // The tree was changed after SetUp recorded it, so the record is renewed.
  old_listing_ = listing(install_dir_);
  // The package is a good one, so the missing marker in the old folder is the sole reason left to
  // refuse it.
  const auto result = install_package_tree(make_tar_gz(scratch_.path(), new_tree), target());
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("is not the application's own installation and is not replaced"));
  expect_untouched();
}

TEST_F(UpdateInstall, AMissingInstallationFolderIsRefused) {
  const auto result =
      install_package_tree(make_tar_gz(scratch_.path(), new_tree), {scratch_.path() / "nowhere", "velmarinth"});
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr("is missing"));
}

// ---------------------------------------------------------------------------------------------
// The client against the stand-in download service.

class UpdateServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_folder_ = std::make_unique<ScratchDir>();
    keys_ = std::make_unique<MinisignKeys>(make_keys(keys_folder_->path(), "release"));
  }
  static void TearDownTestSuite() {
    keys_.reset();
    keys_folder_.reset();
  }

  void SetUp() override {
    install_dir_ = scratch_.path() / "opt" / "velmarinth";
    write_text(install_dir_ / "velmarinth", "#!/bin/sh\necho old\n");
    write_text(install_dir_ / installation_marker, "");
    fs::permissions(install_dir_ / "velmarinth", fs::perms(0755));
    old_listing_ = listing(install_dir_);
  }

  // A task's last copy of the handle must not end the runtime on its own worker thread.
  void TearDown() override { app_.runtime->shutdown(); }

  UpdateSettings settings() {
    UpdateSettings settings;
    // A plain http address on the numeric loopback address, which the client accepts; a later test
    // shows that http to a name such as localhost is refused.
    settings.endpoints = {server_.url("/latest.json")};
    settings.pubkey = keys_->configured;
    // Published versions are measured against this one: 1.2.0 is an update, 1.1.0 and anything
    // below it is not.
    settings.current_version = "1.1.0";
    settings.target = "linux-x86_64";
    settings.connect_timeout = std::chrono::seconds(5);
    settings.check_timeout = std::chrono::seconds(10);
    settings.install_dir = install_dir_;
    settings.executable_name = "velmarinth";
    // Records the executable instead of starting it. The lambda holds `this`, so the settings must
    // not outlive the test.
    settings.restart = [this](const fs::path& executable) -> std::expected<void, std::string> {
      restarted_.push_back(executable);
      return {};
    };
    return settings;
  }

  // Serves `package` at /package.tar.gz and a description of `version` naming it.
  void publish(const std::string& version, const std::string& package, Json extra = Json::object(),
               StandInResponse response = {}, SignatureForm form = SignatureForm::prehashed) {
    const fs::path file = scratch_.path() / "published" / "package.tar.gz";
    write_text(file, package);
    // The signature covers `package`, not the pieces of the response. A response with pieces of
    // its own passes verification only if they join up to the same bytes.
    const std::string signature = sign(*keys_, file, form);
    Json description = Json::object();
    description["version"] = version;
    // Copied after the version was set, so an extra member called `version` would replace it.
    for (auto& [key, value] : extra.items()) description[key] = value;
    description["platforms"]["linux-x86_64"] = {{"url", server_.url("/package.tar.gz")}, {"signature", signature}};
    server_.serve("/latest.json", StandInResponse::body(util::to_compact_json(description)));
    // Without pieces the whole package is sent as one. Setting just the framing, the gap or the
    // headers therefore still serves the right bytes.
    if (response.pieces.empty()) response.pieces = {package};
    server_.serve("/package.tar.gz", std::move(response));
  }

  // Returns a copy made under the state's mutex, so tests can inspect it without holding the lock.
  std::optional<PendingRelease> pending() {
    auto& state = app_.handle.state<PendingUpdate>();
    std::lock_guard lock(state.mutex);
    return state.release;
  }

  // The host keeps its events for the whole test, so the list grows from one install to the next.
  std::vector<std::string> progress_events() const {
    std::vector<std::string> payloads;
    for (const auto& event : app_.host->events()) {
      if (event.name == "update-progress") payloads.push_back(event.payload_json);
    }
    return payloads;
  }

  // Besides the untouched tree, this requires that no restart was asked for.
  void expect_nothing_installed() {
    EXPECT_EQ(listing(install_dir_), old_listing_);
    EXPECT_THAT(names_in(install_dir_.parent_path()), ElementsAre("velmarinth"));
    EXPECT_TRUE(restarted_.empty());
  }

  static inline std::unique_ptr<ScratchDir> keys_folder_;
  static inline std::unique_ptr<MinisignKeys> keys_;
  ScratchDir scratch_;
  testing::UpdateServer server_;
  testing::HeadlessApp app_ = testing::HeadlessApp::create();
  fs::path install_dir_;
  std::vector<std::string> old_listing_;
  std::vector<fs::path> restarted_;
};

TEST_F(UpdateServerTest, NoNewerReleaseIsNullAndKeepsAnEarlierFind) {
  // The same version, an older one, and a pre-release of the current one, which ranks below it.
  for (const char* version : {"1.1.0", "1.0.9", "1.1.0-rc.1"}) {
    publish(version, "p");
    const auto found = check_for_update(app_.handle, settings());
    ASSERT_TRUE(found) << found.error();
    // There are two layers: the check itself succeeded, and the optional inside it is empty
    // because there is nothing newer.
    EXPECT_FALSE(*found) << version;
    EXPECT_FALSE(pending()) << version;
  }

  // Now something is kept, so the next check can show that finding nothing does not clear it.
  publish("1.2.0", "p");
  ASSERT_TRUE(check_for_update(app_.handle, settings()));
  publish("1.1.0", "p");
  const auto found = check_for_update(app_.handle, settings());
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->version, "1.2.0") << "a check that found nothing must leave the earlier release";

  // A failing check leaves it too.
  server_.serve("/latest.json", StandInResponse::body("oops", 500, "Internal Server Error"));
  const auto failed = check_for_update(app_.handle, settings());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "The update server answered 500 Internal Server Error for " + server_.url("/latest.json") + ".");
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->version, "1.2.0");
}

TEST_F(UpdateServerTest, ANewerReleaseIsDescribedAndKept) {
  struct Case {
    Json extra;
    std::string info;
  };
  // A member that is absent and one that is null both come out as null, and the date appears in
  // its rewritten form, not as it was sent.
  const Case cases[] = {
      {{{"notes", "Faster search"}, {"pub_date", "2025-06-01T08:05:09.25+02:00"}},
       R"({"version":"1.2.0","notes":"Faster search","date":"2025-06-01 8:05:09.25 +02:00:00"})"},
      {{{"pub_date", "2025-06-01T00:00:00Z"}},
       R"({"version":"1.2.0","notes":null,"date":"2025-06-01 0:00:00.0 +00:00:00"})"},
      {{{"notes", "x"}, {"pub_date", "2025-01-15T23:10:00.123456789-08:00"}},
       R"({"version":"1.2.0","notes":"x","date":"2025-01-15 23:10:00.123456789 -08:00:00"})"},
      {{{"notes", nullptr}, {"pub_date", nullptr}}, R"({"version":"1.2.0","notes":null,"date":null})"},
      {Json::object(), R"({"version":"1.2.0","notes":null,"date":null})"},
  };
  for (const auto& c : cases) {
    publish("1.2.0", "p", c.extra);
    const auto found = check_for_update(app_.handle, settings());
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    // The first star opens the result of the check, the second the optional release in it.
    EXPECT_EQ(util::to_compact_json(to_json(**found)), c.info);
    ASSERT_TRUE(pending());
    EXPECT_EQ(pending()->package_url, server_.url("/package.tar.gz"));
  }
  // The first request of the five rounds. The client names itself with the current version from
  // the settings.
  const auto request = server_.requests().front();
  EXPECT_EQ(request.path, "/latest.json");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("User-Agent"), "velmarinth-update-client/1.1.0");
}

TEST_F(UpdateServerTest, ALaterCheckReplacesTheKeptRelease) {
  publish("1.2.0", "p");
  ASSERT_TRUE(check_for_update(app_.handle, settings()));
  // A pre-release of a higher version is offered too: 1.3.0-beta.1 ranks above 1.1.0 and takes the
  // place of the kept 1.2.0.
  publish("1.3.0-beta.1", "p");
  const auto found = check_for_update(app_.handle, settings());
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->version, "1.3.0-beta.1");
  EXPECT_EQ(pending()->version, "1.3.0-beta.1");
}

TEST_F(UpdateServerTest, InstallsAVerifiedPackageAndRestartsIntoIt) {
  for (const auto form : {SignatureForm::prehashed, SignatureForm::legacy}) {
    // The second round starts from the tree that the first one installed. Writing the old
    // executable back ensures that there is something to replace again; the marker is in place
    // from the new tree.
    write_text(install_dir_ / "velmarinth", "#!/bin/sh\necho old\n");
    const std::string package = make_tar_gz(scratch_.path(), new_tree);
    publish("1.2.0", package, Json::object(), {}, form);
    ASSERT_TRUE(check_for_update(app_.handle, settings()));

    // Emptied so that each round has to produce exactly one restart of its own.
    restarted_.clear();
    const auto installed = install_update(app_.handle, settings());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_THAT(restarted_, ElementsAre(install_dir_ / "velmarinth"));
    EXPECT_THAT(listing(install_dir_),
                ElementsAre(".velmarinth-installation=", "libvlm.so->libvlm.so.2", "resources/",
                            "resources/new.txt=new resource", "velmarinth=#!/bin/sh\necho new\n"));
    EXPECT_THAT(names_in(install_dir_.parent_path()), ElementsAre("velmarinth"));
    // Installing takes the release out of the state, so the same one cannot be installed twice.
    EXPECT_FALSE(pending());
  }
  // The last request of a round is the download, which asks for raw bytes and not for JSON.
  const auto request = server_.requests().back();
  EXPECT_EQ(request.path, "/package.tar.gz");
  EXPECT_EQ(request.header("Accept"), "application/octet-stream");
  EXPECT_EQ(request.header("User-Agent"), "velmarinth-update-client/1.1.0");
}

TEST_F(UpdateServerTest, ABadSignatureInstallsNothing) {
  const std::string package = make_tar_gz(scratch_.path(), new_tree);
  publish("1.2.0", package);
  // The service now hands out a different package under the signed release.
  std::string swapped = make_tar_gz(scratch_.path(), {{"velmarinth", "#!/bin/sh\necho evil\n", 0755}});
  // Replaces the package route alone; the description keeps the signature made for the first
  // package.
  server_.serve("/package.tar.gz", StandInResponse::body(swapped));
  ASSERT_TRUE(check_for_update(app_.handle, settings()));

  const auto installed = install_update(app_.handle, settings());
  ASSERT_FALSE(installed);
  // The swapped package also lacks the marker file. That the error speaks of the signature shows
  // that verification comes before unpacking.
  EXPECT_EQ(installed.error(), "The update package's signature is not valid.");
  expect_nothing_installed();
  EXPECT_FALSE(pending()) << "a failed installation does not put the release back";
}

TEST_F(UpdateServerTest, AValidlySignedPackageThatCannotBeUnpackedInstallsNothing) {
  // The signature over these 350 bytes is genuine, so the package gets past verification and fails
  // in the installer.
  publish("1.2.0", std::string(350, 'x'));
  ASSERT_TRUE(check_for_update(app_.handle, settings()));
  const auto installed = install_update(app_.handle, settings());
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error(), HasSubstr("The update could not be installed: the package is not an archive"));
  expect_nothing_installed();
}

TEST_F(UpdateServerTest, ADownloadAnsweredWithAnErrorStatusGivesTheBackquotedText) {
  const std::pair<int, std::string> cases[] = {
      {404, "`Download request failed with status: 404 Not Found`"},
      {500, "`Download request failed with status: 500 Internal Server Error`"},
      {599, "`Download request failed with status: 599 <unknown status code>`"},
  };
  for (const auto& [status, text] : cases) {
    // Published and checked again in each round, since the failed install of the round before used
    // up the pending release.
    publish("1.2.0", "p");
    // The server's own reason phrase must not show up in the error; the text is built from the
    // status code.
    server_.serve("/package.tar.gz", StandInResponse::body("missing", status, "Whatever The Server Says"));
    ASSERT_TRUE(check_for_update(app_.handle, settings()));
    const auto installed = install_update(app_.handle, settings());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), text);
    EXPECT_TRUE(progress_events().empty()) << "an error body is no package";
    expect_nothing_installed();

    // The failed download has already taken the release, so a retry needs a new check first.
    const auto again = install_update(app_.handle, settings());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), no_update_pending_text);
  }
}

TEST_F(UpdateServerTest, OneProgressEventPerChunk) {
  const std::string package(350, 'x');
  struct Case {
    std::string name;
    StandInResponse::Framing framing;
    std::string total;
  };
  // The total is known only if the response states its length; chunked transfer and reading until
  // the connection closes both report null.
  const Case cases[] = {
      {"with Content-Length", StandInResponse::Framing::content_length, "350"},
      {"chunked, no Content-Length", StandInResponse::Framing::chunked, "null"},
      {"until close, no Content-Length", StandInResponse::Framing::close, "null"},
  };
  for (const auto& c : cases) {
    StandInResponse response;
    // Pieces of 100, 200 and 50 bytes, so the running sums in the events are 100, 300 and 350.
    response.pieces = {package.substr(0, 100), package.substr(100, 200), package.substr(300)};
    response.framing = c.framing;
    // Far enough apart that each piece reaches the client on its own.
    response.gap = std::chrono::milliseconds(150);
    publish("1.2.0", package, Json::object(), response);
    ASSERT_TRUE(check_for_update(app_.handle, settings()));
    // Events from earlier cases are still on record. Their number is noted here and that many are
    // cut off the front below. The install's result is ignored, because 350 letters are no archive
    // and it must fail after the download.
    const std::size_t before = progress_events().size();
    (void)install_update(app_.handle, settings());

    auto events = progress_events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_THAT(events, ElementsAre(R"({"downloaded":100,"total":)" + c.total + "}",
                                    R"({"downloaded":300,"total":)" + c.total + "}",
                                    R"({"downloaded":350,"total":)" + c.total + "}"))
        << c.name;
  }
}

TEST_F(UpdateServerTest, AContentLengthWithAPlusSignCounts) {
  const std::string package(50, 'x');
  StandInResponse response;
  response.pieces = {package};
  // With this framing the loopback server adds no length of its own, so the header set below is
  // what the client sees.
  response.framing = StandInResponse::Framing::close;
  response.headers = {{"Content-Length", "+50"}};
  publish("1.2.0", package, Json::object(), response);
  ASSERT_TRUE(check_for_update(app_.handle, settings()));
  (void)install_update(app_.handle, settings());
  // The total is 50 and not null, so the sign was accepted and dropped.
  EXPECT_THAT(progress_events(), ElementsAre(R"({"downloaded":50,"total":50})"));
}

TEST_F(UpdateServerTest, NothingPendingBeforeAnyCheckOrAfterACheckThatFoundNothing) {
  const auto before = install_update(app_.handle, settings());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "No update pending. Check for updates first.");

  // 1.0.0 is older than the current 1.1.0, so the check succeeds without keeping anything.
  publish("1.0.0", "p");
  ASSERT_TRUE(check_for_update(app_.handle, settings()));
  const auto after = install_update(app_.handle, settings());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "No update pending. Check for updates first.");
  // The one request is the check's own for the description.
  EXPECT_EQ(server_.requests().size(), 1u) << "nothing may be downloaded without a pending release";
}

TEST_F(UpdateServerTest, TwoInstallsAtOnceTakeTheReleaseOnce) {
  StandInResponse slow;
  slow.pieces = {"a", "b"};
  // The pause keeps the first download running while the other call looks for a release, so a
  // client that removed the release only at the end would hand it out twice.
  slow.gap = std::chrono::milliseconds(200);
  publish("1.2.0", "ab", Json::object(), slow);
  ASSERT_TRUE(check_for_update(app_.handle, settings()));
  auto first = std::async(std::launch::async, [&] { return install_update(app_.handle, settings()); });
  auto second = std::async(std::launch::async, [&] { return install_update(app_.handle, settings()); });
  // Reading error() on both is valid because neither can succeed: the call that gets the release
  // downloads "ab", which is no archive.
  std::vector<std::string> errors = {first.get().error(), second.get().error()};
  std::sort(errors.begin(), errors.end());
  EXPECT_THAT(errors, ::testing::Contains(no_update_pending_text));
  // Exactly one call may come away empty-handed; two would mean that the release was lost.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), std::string(no_update_pending_text)), 1);
}

TEST_F(UpdateServerTest, SettingsTheClientRefuses) {
  struct Case {
    std::string name;
    std::function<void(UpdateSettings&)> change;
    std::string error;
  };
  // Each row spoils one setting of an otherwise working set. Plain http is refused even for
  // localhost, although the numeric loopback address of the other tests passes. The key rows show
  // that the key is examined at the check already, long before there is a package to verify.
  const Case cases[] = {
      {"no endpoint", [](UpdateSettings& s) { s.endpoints.clear(); },
       "The update client has no release address configured."},
      {"plain http elsewhere", [](UpdateSettings& s) { s.endpoints = {"http://example.test/latest.json"}; },
       "The update address http://example.test/latest.json is not an HTTPS address."},
      {"http to a loopback name", [](UpdateSettings& s) { s.endpoints = {"http://localhost:1/latest.json"}; },
       "The update address http://localhost:1/latest.json is not an HTTPS address."},
      {"other scheme", [](UpdateSettings& s) { s.endpoints = {"ftp://example.test/latest.json"}; },
       "is not an HTTPS address"},
      {"file address", [](UpdateSettings& s) { s.endpoints = {"file:///etc/passwd"}; },
       "The update address is not valid"},
      {"no address at all", [](UpdateSettings& s) { s.endpoints = {"latest.json"}; },
       "The update address is not valid"},
      {"no key", [](UpdateSettings& s) { s.pubkey.clear(); }, "The update client has no public key configured."},
      {"bad key", [](UpdateSettings& s) { s.pubkey = "Zm9v"; }, "The update public key is not valid"},
  };
  // A newer release is on offer, so nothing but the changed setting keeps it from being found.
  publish("1.2.0", "p");
  for (const auto& c : cases) {
    auto changed = settings();
    c.change(changed);
    const auto found = check_for_update(app_.handle, changed);
    ASSERT_FALSE(found) << c.name;
    EXPECT_THAT(found.error(), HasSubstr(c.error)) << c.name;
    EXPECT_FALSE(pending()) << c.name;
  }
  // Each refusal must come before anything is sent.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdateServerTest, APackageAddressOutsideTheRulesIsRefusedAtTheCheck) {
  const fs::path file = scratch_.path() / "p.bin";
  write_text(file, "p");
  // Version and signature are in order, which leaves the package address as the one thing to
  // object to.
  Json description = {
      {"version", "1.2.0"},
      {"platforms", {{"linux-x86_64", {{"url", "http://example.test/p.tar.gz"}, {"signature", sign(*keys_, file)}}}}}};
  server_.serve("/latest.json", StandInResponse::body(util::to_compact_json(description)));
  const auto found = check_for_update(app_.handle, settings());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "The update address http://example.test/p.tar.gz is not an HTTPS address.");
  // The release is not kept either, so a later install cannot reach the refused address.
  EXPECT_FALSE(pending());
}

TEST_F(UpdateServerTest, AnUnreachableServiceIsAnError) {
  auto unreachable = settings();
  {
    // The server ends with this block. What remains is a well-formed loopback address whose server
    // no longer listens.
    testing::UpdateServer closed;
    unreachable.endpoints = {closed.url("/latest.json")};
  }
  const auto found = check_for_update(app_.handle, unreachable);
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error(), HasSubstr("Could not fetch the release description from http://127.0.0.1:"));
}

TEST_F(UpdateServerTest, AnOversizedDescriptionIsRefused) {
  auto small = settings();
  small.max_description_bytes = 64;
  // 65 blanks and two braces make 67 bytes against a limit of 64. Leading blanks are valid JSON,
  // so the size is reported before the content is judged.
  server_.serve("/latest.json", StandInResponse::body(std::string(65, ' ') + "{}"));
  const auto found = check_for_update(app_.handle, small);
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error(), HasSubstr("is larger than 64 bytes"));
}

// ---------------------------------------------------------------------------------------------
// The commands, through the dispatcher, with the deployment settings from the environment.

class UpdateCommandTest : public UpdateServerTest {
 protected:
  void SetUp() override {
    UpdateServerTest::SetUp();
    ::setenv("VELMARINTH_UPDATE_ENDPOINT", server_.url("/latest.json").c_str(), 1);
    ::setenv("VELMARINTH_UPDATE_PUBKEY", keys_->configured.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VELMARINTH_UPDATE_ENDPOINT");
    ::unsetenv("VELMARINTH_UPDATE_PUBKEY");
    UpdateServerTest::TearDown();
  }

  host::CommandAnswer run(const std::string& name) {
    // The callback shares ownership of the promise and can therefore be copied. It must be called
    // exactly once: a second call throws, and dropping it makes get() throw.
    auto promise = std::make_shared<std::promise<host::CommandAnswer>>();
    auto answer = promise->get_future();
    host::CommandCall call;
    call.name = name;
    call.respond = [promise](host::CommandAnswer given) { promise->set_value(std::move(given)); };
    EXPECT_TRUE(dispatch_command(app_.handle, std::move(call)));
    // Waits for the answer, so the commands in a test run strictly one after another.
    return answer.get();
  }
};

TEST_F(UpdateCommandTest, CheckAndInstallAnswerThePage) {
  const auto nothing = run("install_update");
  EXPECT_FALSE(nothing.ok);
  // The answer is JSON, so the quotation marks inside the raw string are part of what is compared.
  EXPECT_EQ(nothing.json, R"("No update pending. Check for updates first.")");

  publish("1.1.0", "p");
  const auto none = run("check_for_update");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.json, "null");

  publish("1.2.0", "p", {{"notes", "n"}, {"pub_date", "2025-06-01T12:00:00Z"}});
  // The commands do not use settings(), so its recording restart is not in place. The 404 ends the
  // install at the download, before anything could be unpacked or restarted.
  server_.serve("/package.tar.gz", StandInResponse::body("gone", 404, "Not Found"));
  const auto found = run("check_for_update");
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(found.json, R"({"version":"1.2.0","notes":"n","date":"2025-06-01 12:00:00.0 +00:00:00"})");

  const auto failed = run("install_update");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.json, R"("`Download request failed with status: 404 Not Found`")");
  expect_nothing_installed();

  // The failed command used up the release, just as it does when install_update is called
  // directly.
  const auto again = run("install_update");
  EXPECT_EQ(again.json, R"("No update pending. Check for updates first.")");
}

// Once the endpoint variable is set to an empty text, the compiled-in address must come back, so
// empty counts as unset.
TEST_F(UpdateCommandTest, TheEnvironmentOverridesTheCompiledInSettings) {
  const auto settings = deployment_update_settings();
  EXPECT_THAT(settings.endpoints, ElementsAre(server_.url("/latest.json")));
  EXPECT_EQ(settings.pubkey, keys_->configured);
  // No variable sets the version here, so this text has to follow the version that the program is
  // built with.
  EXPECT_EQ(settings.current_version, "1.1.0");
  ::setenv("VELMARINTH_UPDATE_ENDPOINT", "", 1);
  // The compiled-in address: the deployment's host, path /latest.json, over HTTPS.
  EXPECT_THAT(deployment_update_settings().endpoints,
              ElementsAre(::testing::AllOf(::testing::StartsWith("https://"), ::testing::EndsWith("/latest.json"))));
}

}  // namespace
}  // namespace vlm::app
