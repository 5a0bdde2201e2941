// verify_archive: what changed and what went missing, the progress events, and listed paths from
// an untrusted checksums.json that must never reach outside the archive folder or hang.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "archive_ops/create_archive.hpp"
#include "archive_ops/verify_archive.hpp"
#include "archive_ops_support.hpp"
#include "util/sha256.hpp"

namespace vlm::archive::testing {
namespace {

using vlm::testing::write_file;

constexpr std::string_view timestamp = "2024-05-01_120000";

// Gives each test an archive of three small files whose checksums.json matches them. A test then
// alters the folder, the listing or both, and compares the report with what it altered.
class Verification : public ::testing::Test {
 protected:
  Verification() {
    write_file(folder() / "Manifest.db", "index");
    write_file(folder() / "0a" / "0a11", "first");
    write_file(folder() / "ab" / "ab22", "second");
    Checksums checksums;
    for (const char* key : {"Manifest.db", "0a/0a11", "ab/ab22"}) {
      checksums.files[key] = util::sha256_file_hex(folder() / key).value();
    }
    write_checksums(checksums);
  }

  fs::path folder() const { return sandbox_.archive_dir(udid, timestamp); }
  std::string id() const { return std::string(udid) + "@" + std::string(timestamp); }
  void write_checksums(const Checksums& checksums) const {
    write_file(folder() / "checksums.json", encode_checksums(checksums));
  }
  // Read back from the folder rather than kept as a member, so a test can change the current
  // listing and store it again with write_checksums.
  Checksums checksums() const {
    return parse_checksums(vlm::testing::text_of(vlm::testing::read_bytes(folder() / "checksums.json"))).value();
  }

  // Calls the verification directly on the sandbox's storage root, without the application.
  // Progress is collected only when the caller passes a vector.
  std::expected<VerifyReport, std::string> verify(std::vector<VerifyProgress>* events = nullptr) const {
    return verify_archive_contents({sandbox_.storage_root()}, id(), [events](const VerifyProgress& progress) {
      if (events != nullptr) events->push_back(progress);
    });
  }

  ArchiveSandbox sandbox_;
};

TEST_F(Verification, IntactArchiveWithOneEventPerListedFileInKeyOrder) {
  // An unlisted file counts neither as checked nor as changed: the report below still says 3 files
  // and ok.
  write_file(folder() / "extra.bin", "not listed");
  // The command: events reach the page's listeners from the blocking thread, in order.
  const auto report = verify_archive(sandbox_.app(), id());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, (VerifyReport{true, true, 3, {}, {}}));
  std::vector<std::string> payloads;
  for (const auto& event : sandbox_.host().events()) {
    if (event.name == "verify-progress") payloads.push_back(event.payload_json);
  }
  // The payloads are compared as text, so member names, their order and the running count from 1
  // to 3 are all fixed here.
  const std::string prefix = "{\"id\":\"" + id() + "\",\"done\":";
  EXPECT_EQ(payloads, (std::vector<std::string>{prefix + "1,\"total\":3}", prefix + "2,\"total\":3}",
                                                prefix + "3,\"total\":3}"}));
  EXPECT_EQ(util::to_compact_json(Json(*report)),
            R"({"ok":true,"has_baseline":true,"checked":3,"changed":[],"missing":[]})");
}

// Four paths are listed and each ends differently: a file with other content, an intact file with
// a respelled digest, a folder and a deleted file. The first three are reported as changed, the
// last as missing, and checked still counts all four.
TEST_F(Verification, DeletedAlteredFolderAndUpperCaseDigest) {
  fs::remove(folder() / "ab" / "ab22");
  // The new content is as long as the old one, so only the digest can tell them apart.
  write_file(folder() / "0a" / "0a11", "firsT");
  auto listed = checksums();
  listed.files["Manifest.db"] = listed.files["Manifest.db"];
  // The file itself is untouched. Writing its digest in upper case is enough for it to be reported
  // as changed, so digests are compared as exact text.
  for (auto& c : listed.files["Manifest.db"]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  listed.files["zz/folder"] = util::sha256_hex("");
  listed.algo = "md5";  // hashed with SHA-256 all the same
  fs::create_directories(folder() / "zz" / "folder");
  write_checksums(listed);
  std::vector<VerifyProgress> events;
  const auto report = verify(&events);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, (VerifyReport{false, true, 4, {"0a/0a11", "Manifest.db", "zz/folder"}, {"ab/ab22"}}));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back().done, 4u);
}

// All keys carry the digest of the outside file's content. If the verification followed a link or
// a parent step to that file, the digest would match and the key would drop out of the changed
// list, which must hold every key.
TEST_F(Verification, UntrustedKeysAnswerPromptlyAsChanged) {
  const fs::path outside = sandbox_.root() / "outside";
  write_file(outside / "secret", "secret");
  fs::create_directory_symlink(outside, folder() / "link-out");
  fs::create_symlink(outside / "secret", folder() / "file-link");
  fs::create_symlink("/dev/zero", folder() / "zero");
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero has no end,
  // so a verification that read either would not return.
  ASSERT_EQ(::mkfifo((folder() / "fifo").c_str(), 0600), 0);
  const std::string secret_digest = util::sha256_hex("secret");
  Checksums listed;
  for (const std::string& key :
       {(outside / "secret").string(), std::string("../../../outside/secret"), std::string("C:secret"),
        std::string("0a\\0a11"), std::string("./Manifest.db"), std::string("0a//0a11"), std::string("link-out/secret"),
        std::string("file-link"), std::string("zero"), std::string("fifo"), std::string("/dev/zero")}) {
    listed.files[key] = secret_digest;
  }
  write_checksums(listed);
  const auto report = verify();
  ASSERT_TRUE(report) << report.error();
  std::vector<std::string> all_keys;
  for (const auto& [key, digest] : listed.files) all_keys.push_back(key);
  EXPECT_EQ(report->changed, all_keys);
  EXPECT_TRUE(report->missing.empty());
  EXPECT_FALSE(report->ok);
}

// The rows share one archive. An arrange step that touches checksums.json replaces or removes it
// as a whole, so no row builds on the listing left by the one before.
TEST_F(Verification, BaselineAndIdentifierCases) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string id;
    std::expected<VerifyReport, std::string> expected;
  };
  // An empty listing and an absent one differ: the first gives ok with a baseline, the second a
  // report with both flags false, not an error. Expected errors are compared as prefixes, so the
  // row with files given twice fixes only the start of its message.
  const std::vector<Case> cases = {
      {"a live backup identifier", [] {}, std::string(udid),
       std::unexpected("Not an archive id (need <udid>@<timestamp>).")},
      {"an unknown archive", [] {}, std::string(udid) + "@2020-01-01_000000",
       std::unexpected("That archive no longer exists.")},
      {"a refused identifier", [] {}, "a/b@c", std::unexpected("Invalid archive id: a/b@c")},
      {"empty files", [&] { write_file(folder() / "checksums.json", R"({"algo":"sha256","files":{}})"); }, id(),
       VerifyReport{true, true, 0, {}, {}}},
      {"no files member", [&] { write_file(folder() / "checksums.json", R"({"algo":"sha256"})"); }, id(),
       std::unexpected("checksums.json is invalid: missing field `files`")},
      {"files twice", [&] { write_file(folder() / "checksums.json", R"({"algo":"sha256","files":{},"files":{}})"); },
       id(), std::unexpected(std::string("checksums.json is invalid: "))},
      {"no checksums.json", [&] { fs::remove(folder() / "checksums.json"); }, id(),
       VerifyReport{false, false, 0, {}, {}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    test.arrange();
    std::vector<VerifyProgress> events;
    const auto report = verify_archive_contents({sandbox_.storage_root()}, test.id,
                                                [&](const VerifyProgress& p) { events.push_back(p); });
    // No row has a listed file to check, so progress must stay silent in the successful rows as
    // well as the failing ones.
    EXPECT_TRUE(events.empty());
    if (test.expected) {
      ASSERT_TRUE(report) << report.error();
      EXPECT_EQ(*report, *test.expected);
    } else {
      ASSERT_FALSE(report);
      EXPECT_TRUE(report.error().starts_with(test.expected.error())) << report.error();
    }
  }
}

TEST_F(Verification, FoundOnTheFirstConnectedRootThatHoldsIt) {
  // This root exists but holds no archives. Listed first, it must not end the search; listed
  // alone, it gives the error for an unknown archive.
  const fs::path other = sandbox_.root() / "other" / "Velmarinth Backups";
  fs::create_directories(other);
  const auto report = verify_archive_contents({other, sandbox_.storage_root()}, id(), {});
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->ok);
  EXPECT_EQ(verify_archive_contents({other}, id(), {}).error(), "That archive no longer exists.");
}

}  // namespace
}  // namespace vlm::archive::testing
