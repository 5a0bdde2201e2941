// archive_backup end to end: generated live backups, plain and encrypted, archived through
// vlm-invoke, and the archive checked file by file against the source and the system's sha256sum.

#include <regex>

#include <gtest/gtest.h>

#include "archive/archive_info.hpp"
#include "archive/backup_dirs.hpp"
#include "archive_ops/create_archive.hpp"
#include "archive_ops_support.hpp"
#include "backup/open_backup.hpp"
#include "invoke_session.hpp"
#include "messages/backup_stats.hpp"
#include "util/atomic_file.hpp"

namespace vlm::archive::testing {
namespace {

using vlm::testing::read_bytes;
using vlm::testing::write_file;

struct Case {
  const char* name;
  Encryption encryption;
  bool without_status_and_info;
};

class ArchiveBackupCommand : public ::testing::TestWithParam<Case> {};

TEST_P(ArchiveBackupCommand, MakesATrimmedChecksummedArchive) {
  const ArchiveSandbox sandbox;
  const Case& test = GetParam();
  const bool encrypted = test.encryption == Encryption::encrypted;
  const auto written = write_live_backup(sandbox, test.encryption, test.without_status_and_info);

  std::vector<std::pair<std::string, Json>> requests;
  if (encrypted) requests.emplace_back("unlock_backup", Json{{"udid", udid}, {"password", password}});
  requests.emplace_back("archive_backup", Json{{"udid", udid}});
  const auto output = invoke_session(sandbox.root(), requests);
  ASSERT_EQ(output.answers.size(), requests.size());
  const Json& answer = output.answers.back();
  ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  auto info = archive_info_from_json(answer["value"]);
  ASSERT_TRUE(info) << info.error();

  EXPECT_TRUE(std::regex_match(info->timestamp, std::regex(R"(\d{4}-\d\d-\d\d_\d{6})"))) << info->timestamp;
  EXPECT_EQ(info->id, std::string(udid) + "@" + info->timestamp);
  EXPECT_EQ(info->udid, udid);
  const fs::path archive = sandbox.archive_dir(udid, info->timestamp);
  ASSERT_TRUE(fs::is_directory(archive));

  // The files: the metadata, and a byte copy of every stored file the selection keeps.
  std::vector<std::string> expected_files = {"Manifest.db", "Manifest.plist", "archive.json", "checksums.json"};
  if (!test.without_status_and_info) expected_files.insert(expected_files.end(), {"Info.plist", "Status.plist"});
  std::uint64_t expected_bytes = 0;
  std::size_t expected_count = 0;
  for (const auto& file : written.files) {
    if (file.kind != fixtures::FileKind::regular || !selected(file.domain, file.relative_path)) continue;
    if (!fs::exists(file.stored_path)) continue;  // the listed attachment that was never stored
    const std::string key = file.file_id.substr(0, 2) + "/" + file.file_id;
    expected_files.push_back(key);
    EXPECT_EQ(read_bytes(archive / key), read_bytes(file.stored_path)) << key;  // ciphertext stays ciphertext
    expected_bytes += fs::file_size(file.stored_path);
    ++expected_count;
  }
  std::ranges::sort(expected_files);
  EXPECT_EQ(files_below(archive), expected_files);
  EXPECT_EQ(info->file_count, expected_count);
  EXPECT_EQ(info->total_bytes, expected_bytes);
  EXPECT_GE(expected_count, 5u);  // sms.db and -wal, the address book and images, attachments
  for (const char* name : {"Manifest.plist", "Info.plist", "Status.plist"}) {
    if (fs::exists(archive / name)) {
      EXPECT_EQ(read_bytes(archive / name), read_bytes(written.dir / name));
    }
  }

  // The trimmed index: exactly the source's selected rows, all five columns.
  const fs::path source_index = sandbox.root() / "source-manifest.db";
  write_file(source_index, vlm::testing::text_of(written.manifest_db));
  fs::path archive_index = archive / "Manifest.db";
  std::optional<backup::OpenBackup> opened_archive;
  if (encrypted) {
    EXPECT_EQ(backup::open_backup_dir(archive, std::nullopt).error(), backup::locked_backup_text);
    auto opened = backup::open_backup_dir(archive, phone_keys(written.dir));
    ASSERT_TRUE(opened) << opened.error();
    opened_archive = std::move(*opened);
    archive_index = opened_archive->decryption->work_dir / "Manifest.db";
    EXPECT_NE(read_bytes(archive / "Manifest.db"), read_bytes(archive_index));
  } else {
    auto opened = backup::open_backup_dir(archive, std::nullopt);
    ASSERT_TRUE(opened) << opened.error();
    opened_archive = std::move(*opened);
  }
  const auto kept = manifest_rows(source_index, archive_selection_filter);
  EXPECT_EQ(manifest_rows(archive_index), kept);
  EXPECT_LT(kept.size(), manifest_rows(source_index).size());
  const auto kept_text = [&] {
    std::string all;
    for (const auto& row : kept) all += row;
    return all;
  }();
  EXPECT_NE(kept_text.find("lost.jpg"), std::string::npos);     // listed, though never stored
  EXPECT_NE(kept_text.find("link-to-db"), std::string::npos);   // links and folders stay as rows
  EXPECT_EQ(kept_text.find("note.txt"), std::string::npos);     // other domains go
  EXPECT_EQ(kept_text.find("Preferences"), std::string::npos);  // and HomeDomain outside the selection

  // checksums.json: every copied file and metadata file, digests as sha256sum has them, the bytes
  // in key order with two-space indentation.
  std::string expected_checksums = "{\n  \"algo\": \"sha256\",\n  \"files\": {";
  std::vector<std::string> keys;
  for (const auto& file : expected_files) {
    if (file != "archive.json" && file != "checksums.json") keys.push_back(file);
  }
  std::ranges::sort(keys);  // byte order: shards with a leading digit, then capitals, then letters
  for (std::size_t i = 0; i < keys.size(); ++i) {
    expected_checksums += (i == 0 ? "\n" : ",\n");
    expected_checksums += "    \"" + keys[i] + "\": \"" + sha256sum_of(archive / keys[i]) + "\"";
  }
  expected_checksums += "\n  }\n}";
  EXPECT_EQ(util::read_file(archive / "checksums.json").value(), expected_checksums);

  // archive.json: the record returned, pretty, with the counts of the archived messages; the answer
  // adds what the listing gives the archive where it lies.
  ArchiveInfo stored = *info;
  stored.location.clear();
  stored.connected = false;
  stored.device_name.reset();
  stored.copy_id.reset();
  EXPECT_EQ(util::read_file(archive / "archive.json").value(), to_pretty_json(stored));
  EXPECT_EQ(info->location, sandbox.storage_root().string());
  EXPECT_TRUE(info->connected);
  EXPECT_EQ(answer["value"]["copy_id"], archive_copy_id(info->id, sandbox.storage_root().string()));
  const auto listed = invoke_session(sandbox.root(), {{"list_archives", Json::object()}});
  ASSERT_EQ(listed.answers.size(), 1u);
  EXPECT_EQ(listed.answers[0]["value"], Json::array({answer["value"]}));
  EXPECT_EQ(info->encrypted, encrypted);
  // The counts of the messages the fixture wrote, its log's rows included.
  const auto expected = expected_counts(live_messages());
  ASSERT_GT(live_messages().messages_in_wal, 0u);
  EXPECT_EQ(info->message_count, expected.messages);
  EXPECT_EQ(info->visible_message_count, expected.visible_messages);
  EXPECT_EQ(info->conversation_count, expected.conversations);

  // No temporary manifest is left in the private folder or the shared one.
  for (const auto& entry : fs::recursive_directory_iterator(sandbox.temp_dir())) {
    EXPECT_EQ(entry.path().filename().string().find("velmarinth-manifest-"), std::string::npos) << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, ArchiveBackupCommand,
                         ::testing::Values(Case{"plain_without_status_and_info", Encryption::plain, true},
                                           Case{"encrypted", Encryption::encrypted, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ArchiveBackupRefusals, LockedArchiveIdAndUnknownDeviceCreateNothing) {
  const ArchiveSandbox sandbox;
  write_live_backup(sandbox, Encryption::encrypted);
  const auto output =
      invoke_session(sandbox.root(), {
                                         {"archive_backup", Json{{"udid", udid}}},
                                         {"archive_backup", Json{{"udid", std::string(udid) + "@2024-01-01_000000"}}},
                                         {"archive_backup", Json{{"udid", "../x"}}},
                                     });
  ASSERT_EQ(output.answers.size(), 3u);
  EXPECT_EQ(output.answers[0]["error"], backup::locked_backup_text);
  EXPECT_EQ(output.answers[1]["error"], "Can't archive an archive. Open the live backup instead.");
  EXPECT_EQ(output.answers[2]["error"], "Invalid device id: ../x");
  EXPECT_FALSE(fs::exists(sandbox.storage_root() / "archives"));
}

}  // namespace
}  // namespace vlm::archive::testing
