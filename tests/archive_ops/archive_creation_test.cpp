// create_archive's refusals and failures: free space at the boundary, a same-second archive,
// leftover build folders, and failures mid-build that must leave nothing behind.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "archive/leftover_marks.hpp"
#include "archive/leftovers.hpp"
#include "archive_ops/create_archive.hpp"
#include "archive_ops/known_backups.hpp"
#include "archive_ops_support.hpp"
#include "platform/folders.hpp"
#include "support/scoped_env.hpp"
#include "util/sha256.hpp"

namespace vlm::archive::testing {
namespace {

constexpr std::string_view fixed_timestamp = "2024-05-01_120000";

class ArchiveCreation : public ::testing::Test {
 protected:
  ArchiveCreation() : written_(write_live_backup(sandbox_, Encryption::plain)) {}

  fs::path destination() const { return sandbox_.storage_root() / "archives" / std::string(udid); }

  // The bytes of the stored files the archive would copy.
  std::uint64_t needed_bytes() const {
    std::uint64_t total = 0;
    for (const auto& file : written_.files) {
      if (file.kind == fixtures::FileKind::regular && selected(file.domain, file.relative_path) &&
          fs::exists(file.stored_path)) {
        total += fs::file_size(file.stored_path);
      }
    }
    return total;
  }

  ArchiveBuildHooks hooks(std::optional<std::uint64_t> free = std::uint64_t{1} << 50) const {
    ArchiveBuildHooks hooks;
    hooks.free_bytes = [this, free](const fs::path& probed) {
      probed_.push_back(probed);
      return free;
    };
    hooks.timestamp = [] { return std::string(fixed_timestamp); };
    return hooks;
  }

  std::expected<ArchiveInfo, std::string> create(const ArchiveBuildHooks& with) const {
    return create_archive(sandbox_.live_dir(udid), destination(), udid, std::nullopt, with);
  }

  // Nothing of a build is left: no build folder and no temporary manifest anywhere.
  void expect_no_leftovers() const {
    std::error_code ignored;
    if (fs::is_directory(destination(), ignored)) {
      for (const auto& entry : fs::directory_iterator(destination())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
      }
    }
    for (const auto& entry : fs::recursive_directory_iterator(sandbox_.temp_dir())) {
      EXPECT_EQ(entry.path().filename().string().find("velmarinth-manifest-"), std::string::npos) << entry.path();
    }
  }

  ArchiveSandbox sandbox_;
  fixtures::WrittenBackup written_;
  mutable std::vector<fs::path> probed_;
};

TEST_F(ArchiveCreation, FreeSpaceBoundaryIsTheNeedPlusHeadroom) {
  const std::uint64_t need = needed_bytes();
  ASSERT_GT(need, 0u);
  const auto refused = create(hooks(need + archive_headroom_bytes - 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), not_enough_space_text(need, need + archive_headroom_bytes - 1));
  EXPECT_FALSE(fs::exists(destination()));
  // The destination does not exist yet: the nearest existing ancestor was measured.
  ASSERT_FALSE(probed_.empty());
  EXPECT_EQ(probed_.front(), sandbox_.storage_root());

  const auto made = create(hooks(need + archive_headroom_bytes));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->total_bytes, need);
  EXPECT_TRUE(fs::is_directory(destination() / std::string(fixed_timestamp)));
}

// Small figures in MB, so that none reads "0.0 GB".
TEST(ArchiveSpaceText, FiguresUnderAGigabyteAreInMegabytesAndTinyOnesInKilobytes) {
  const std::uint64_t gib = 1073741824;
  EXPECT_EQ(not_enough_space_text(gib + gib / 2, 0),
            "Not enough free space to archive: this snapshot needs about 1.5 GB (plus headroom) but only 0 KB is "
            "free. Plug in an external USB drive and choose it under Locations, free up space, or delete old "
            "archives, then try again.");
  EXPECT_NE(
      not_enough_space_text(300 * 1024 * 1024, 11 * gib - 1).find("about 300 MB (plus headroom) but only 11.0 GB"),
      std::string::npos);
}

TEST_F(ArchiveCreation, RefusalsBeforeTheBuild) {
  EXPECT_EQ(create(hooks(std::nullopt)).error(), "Couldn't check free disk space.");

  ASSERT_TRUE(create(hooks()));
  EXPECT_EQ(create(hooks()).error(), "An archive was just created. Wait a moment and try again.");
  expect_no_leftovers();
}

// Leftover build folders never stand in the build's way; the sweep that runs after it removes those
// a killed build left (recorded when it made them), and leaves one it never made.
TEST_F(ArchiveCreation, LeftoverBuildFoldersGoAfterTheBuild) {
  fs::create_directories(destination());
  {
    const util::UniqueFd device(::open(destination().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto killed = create_marked_folder_at(device.get(), ".tmp-" + std::string(fixed_timestamp) + "-");
    ASSERT_TRUE(killed) << killed.error();
    ASSERT_EQ(::mkdirat(killed->fd.get(), "00", 0700), 0);
  }
  vlm::testing::write_file(destination() / ".tmp-2023-01-01_000000" / "archive.json", "{}");
  const auto made = create(hooks());
  ASSERT_TRUE(made) << made.error();
  remove_location_leftovers(sandbox_.storage_root());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(destination())) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{".tmp-2023-01-01_000000", std::string(fixed_timestamp)}));
}

TEST_F(ArchiveCreation, FailuresMidBuildLeaveNothingBehind) {
  struct Failure {
    const char* name;
    std::function<void(ArchiveBuildHooks&)> arrange;
    std::string error_start;
  };
  const fixtures::WrittenFile* sms_db = written_.find(fixtures::home_domain, fixtures::sms_db_path);
  ASSERT_NE(sms_db, nullptr);
  // The rename first: the folder case spoils the source for good.
  const std::vector<Failure> failures = {
      {"a rename that fails",
       [](ArchiveBuildHooks& with) {
         with.rename = [](const fs::path&, const fs::path&) { return std::error_code(EXDEV, std::generic_category()); };
       },
       "Couldn't finalize the archive: "},
      {"a folder where a stored file should be",
       [&](ArchiveBuildHooks&) {
         fs::remove(sms_db->stored_path);
         fs::create_directories(sms_db->stored_path);
       },
       "Couldn't read " + sms_db->stored_path.string() + ": "},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    auto with = hooks();
    failure.arrange(with);
    const auto result = create(with);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(failure.error_start)) << result.error();
    expect_no_leftovers();
    EXPECT_FALSE(fs::exists(destination() / std::string(fixed_timestamp)));
  }
}

// Another user holding the fixed private folder's name neither stops a build nor keeps its
// leftovers from the start-up purge, wherever they lie.
TEST_F(ArchiveCreation, ATakenPrivateFolderNeitherStopsTheBuildNorHidesItsLeftovers) {
  const vlm::testing::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path fixed = sandbox_.temp_dir() / ("velmarinth-" + std::to_string(::getuid()));
  fs::create_directories(fixed);
  ::chmod(fixed.c_str(), 0777);
  ASSERT_EQ(::chown(fixed.c_str(), 65534, 65534), 0);
  const auto made = create(hooks());
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::is_empty(fixed)) << "nothing decrypted or built lands in another user's folder";
  expect_no_leftovers();

  // A crash leaves the trimmed manifest and its journal; the next start removes them in the
  // folder of this process and, once it is ours again, in the fixed one.
  const auto fallback = platform::private_temp_dir();
  ASSERT_TRUE(fallback) << fallback.error();
  ASSERT_NE(*fallback, fixed);
  const std::string ended = "velmarinth-manifest-999999999-2024-05-01_120000-0.db";
  fs::remove_all(fixed);
  fs::create_directory(fixed, sandbox_.temp_dir());
  ::chmod(fixed.c_str(), 0700);
  for (const auto& dir : {*fallback, fixed}) {
    vlm::testing::write_file(dir / ended, "decrypted rows");
    vlm::testing::write_file(dir / (ended + "-journal"), "decrypted rows");
  }
  purge_leftover_build_manifests();
  for (const auto& dir : {*fallback, fixed}) {
    EXPECT_FALSE(fs::exists(dir / ended)) << dir;
    EXPECT_FALSE(fs::exists(dir / (ended + "-journal"))) << dir;
  }
}

TEST(CopyFileWithSha256, CopiesAndHashesInOnePass) {
  vlm::testing::TempTree tree("vlm-copy-sha");
  std::string contents(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 31 + i / 4096);
  vlm::testing::write_file(tree.path() / "in", contents);
  vlm::testing::write_file(tree.path() / "empty", "");
  for (const char* name : {"in", "empty"}) {
    auto copied = copy_file_with_sha256(tree.path() / name, tree.path() / (std::string(name) + ".copy"));
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(copied->bytes, fs::file_size(tree.path() / name));
    EXPECT_EQ(copied->sha256, sha256sum_of(tree.path() / name));
    EXPECT_EQ(util::sha256_file_hex(tree.path() / (std::string(name) + ".copy")), copied->sha256);
  }
  EXPECT_TRUE(copy_file_with_sha256(tree.path() / "nope", tree.path() / "x").error().starts_with("Couldn't open "));
  EXPECT_TRUE(
      copy_file_with_sha256(tree.path() / "in", tree.path() / "no" / "x").error().starts_with("Couldn't create "));
}

// checksums.json is written as text: byte for byte the library's pretty layout of the same record.
TEST(ChecksumsText, IsTheLibrarysPrettyLayout) {
  const std::vector<Checksums> records = {
      {"sha256", {}},
      {"sha256", {{"Manifest.db", std::string(64, 'a')}}},
      {"odd \"algo\"\n", {{"0a/0a11", "x"}, {"Info.plist", ""}, {"z\\\u00e9\x01", "\t"}}},
  };
  for (const auto& record : records) {
    Json files = Json::object();
    for (const auto& [key, digest] : record.files) files[key] = digest;
    const Json document = {{"algo", record.algo}, {"files", files}};
    EXPECT_EQ(encode_checksums(record), util::to_pretty_json(document));
    EXPECT_EQ(parse_checksums(encode_checksums(record)), record);
  }
}

// Reading it back: the strict reader's rules, with the record's own texts.
TEST(ChecksumsText, ReadingRefusesWhatTheStrictReaderRefuses) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"algo":"sha256","files":{"a":"1","a":"2"}})", "duplicate key `a`"},
      {R"({"algo":"sha256","files":{},"x":{"k":1,"k":2}})", "duplicate key `k`"},
      {R"({"algo":"sha256","algo":"md5","files":{}})", "duplicate key `algo`"},
      {R"({"algo":"sha256","files":{"a":1}})", "the digest of `a` must be a string"},
      {R"({"algo":1,"files":{}})", "`algo` must be a string"},
      {R"({"algo":"sha256","files":[]})", "`files` must be an object"},
      {R"({"files":{}})", "missing field `algo`"},
      {R"([])", "the checksums record must be an object"},
      {R"("text")", "the checksums record must be an object"},
  };
  for (const auto& [text, error] : refused) {
    SCOPED_TRACE(text);
    const auto parsed = parse_checksums(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), error);
  }
  // Syntax, trailing data and ill-formed UTF-8 fail with the library's own text.
  for (const std::string& text : std::vector<std::string>{
           R"({"algo":"sha256","files":{}} x)", std::string(R"({"algo":"sha256","files":{"a":")") + "\xff" + R"("}})",
           R"({"algo":"sha256","files":{)"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_checksums(text));
  }
  const auto kept = parse_checksums(R"({"other":{"deep":[{"files":{"x":1}}]},"files":{"b":"2","a":"1"},"algo":"x"})");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->algo, "x");
  EXPECT_EQ(kept->files, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

// A live backup folder that is a link (another user who can write the location may point one at any
// backup) is no live backup of the location: not listed, and an archive of it is refused.
TEST_F(ArchiveCreation, ALiveBackupThatIsALinkIsNeitherListedNorArchived) {
  const fs::path live = sandbox_.live_dir(udid);
  const fs::path elsewhere = sandbox_.root() / "elsewhere";
  fs::rename(live, elsewhere);
  fs::create_directory_symlink(elsewhere, live);
  EXPECT_TRUE(scan_known_backups(sandbox_.storage_root()).empty());
  const auto refused = archive_backup(sandbox_.app(), udid);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Refusing " + live.string() + ": it is a link, which is not followed");
  EXPECT_FALSE(fs::exists(destination()) && !fs::is_empty(destination()));
}

}  // namespace
}  // namespace vlm::archive::testing
