// The same archive kept in two locations, each copy named and handled where it lies; an import
// killed on its way in; copies of an archive folder that are no archive. Whole commands through
// vlm-invoke on generated backups.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "archive/archive_info.hpp"
#include "archive/backup_dirs.hpp"
#include "archive_ops/checksums.hpp"
#include "archive_ops/create_archive.hpp"
#include "archive_ops_support.hpp"
#include "invoke_session.hpp"
#include "support/files.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace vlm::archive {
namespace {

using testing::ArchiveSandbox;
using testing::Encryption;
using testing::invoke_session;
using vlm::testing::write_file;
namespace fs = std::filesystem;

constexpr std::string_view udid = messages::testing::udid;

ArchiveInfo make_archive(const ArchiveSandbox& sandbox) {
  const auto written = testing::write_live_backup(sandbox, Encryption::plain);
  auto info = create_archive(written.dir, sandbox.storage_root() / "archives" / std::string(udid), udid, std::nullopt);
  EXPECT_TRUE(info) << info.error();
  return info ? *info : ArchiveInfo{};
}

Json ok_value(const Json& answer) {
  EXPECT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  return answer.value("value", Json());
}

std::string error_of(const Json& answer) {
  EXPECT_FALSE(answer["ok"].get<bool>()) << answer.dump();
  return answer.value("error", Json("")).is_string() ? answer["error"].get<std::string>() : answer.dump();
}

std::vector<std::string> hidden_entries(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with('.')) found.push_back(name);
  }
  return found;
}

// A bundle of the sandbox's archive with one group in it, exported through the command.
fs::path export_with_group(const ArchiveSandbox& sandbox, const ArchiveInfo& made) {
  const fs::path bundle = sandbox.root() / "out" / "moved.velmarinth";
  fs::create_directories(bundle.parent_path());
  auto exported =
      invoke_session(sandbox.root(), {{"create_group", Json{{"name", "Family"}, {"color", "#ff0000"}}},
                                      {"export_archive", Json{{"id", made.id}, {"dest", bundle.string()}}}});
  EXPECT_EQ(exported.answers.size(), 2u);
  for (const auto& answer : exported.answers) EXPECT_TRUE(answer["ok"].get<bool>()) << answer.dump();
  return bundle;
}

// The move to a second drive the application's own way: a bundle of drive A's archive, drive B made
// the default, the bundle imported there. Each copy is then listed, verified, summarised and
// deleted where it is, and drive A's live backup goes only with drive A's own last archive.
TEST(ArchiveCopies, EachCopyOfAMovedArchiveIsHandledWhereItLies) {
  const ArchiveSandbox sandbox;
  const fs::path drive_a = sandbox.storage_root();
  const fs::path drive_b = sandbox.root() / "second drive" / "Velmarinth Backups";
  fs::create_directories(drive_b);
  const ArchiveInfo made = make_archive(sandbox);
  const fs::path bundle = export_with_group(sandbox, made);
  sandbox.write_settings({drive_a, drive_b});
  const std::string id_a = archive_copy_id(made.id, drive_a.string());
  const std::string id_b = archive_copy_id(made.id, drive_b.string());
  ASSERT_NE(id_a, id_b);

  auto moved = invoke_session(sandbox.root(), {{"set_default_location", Json{{"root", drive_b.string()}}},
                                               {"import_archive", Json{{"src", bundle.string()}}},
                                               {"list_archives", Json::object()}});
  ASSERT_EQ(moved.answers.size(), 3u);
  ok_value(moved.answers[0]);
  const Json imported = ok_value(moved.answers[1]);
  EXPECT_EQ(imported["location"], drive_b.string());
  EXPECT_EQ(imported["connected"], true);
  EXPECT_EQ(imported["copy_id"], id_b);
  EXPECT_EQ(imported["also_in"], Json::array({drive_a.string()}));
  const Json listed = ok_value(moved.answers[2]);
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  std::set<std::pair<std::string, std::string>> rows;
  for (const auto& row : listed) {
    EXPECT_EQ(row["id"], made.id);
    rows.emplace(row["location"].get<std::string>(), row["copy_id"].get<std::string>());
  }
  EXPECT_EQ(rows, (std::set<std::pair<std::string, std::string>>{{drive_a.string(), id_a}, {drive_b.string(), id_b}}));

  // Drive B's copy damaged: one listed file other than the databases altered by one byte.
  const fs::path copy_b = drive_b / "archives" / std::string(udid) / made.timestamp;
  const auto checksums = parse_checksums(util::read_file(copy_b / "checksums.json").value()).value();
  std::string damaged;
  for (const auto& [key, digest] : checksums.files) {
    if (key != "Manifest.db" && !key.starts_with("3d/")) damaged = key;
  }
  ASSERT_FALSE(damaged.empty());
  std::string bytes = util::read_file(copy_b / damaged).value();
  ASSERT_FALSE(bytes.empty());
  bytes[0] = static_cast<char>(bytes[0] ^ 0x01);
  write_file(copy_b / damaged, bytes);

  const Json summary{{"chat_id", 1},
                     {"text", "Kept on drive B."},
                     {"engine_label", "Local"},
                     {"cloud", false},
                     {"generated_at", 1'715'000'000'000}};
  auto handled = invoke_session(sandbox.root(), {{"verify_archive", Json{{"id", id_a}}},
                                                 {"verify_archive", Json{{"id", id_b}}},
                                                 {"verify_archive", Json{{"id", made.id}}},
                                                 {"list_chats", Json{{"udid", id_a}}},
                                                 {"list_chats", Json{{"udid", id_b}}},
                                                 {"save_ai_summary", Json{{"id", id_b}, {"summary", summary}}},
                                                 {"load_ai_summaries", Json{{"id", id_a}}},
                                                 {"load_ai_summaries", Json{{"id", id_b}}},
                                                 // a plain id as stored today reads the default's copy
                                                 {"load_ai_summaries", Json{{"id", made.id}}},
                                                 {"delete_archive", Json{{"id", made.id}}}});
  ASSERT_EQ(handled.answers.size(), 10u);
  EXPECT_EQ(ok_value(handled.answers[0])["ok"], true);
  const Json report_b = ok_value(handled.answers[1]);
  EXPECT_EQ(report_b["ok"], false);
  EXPECT_EQ(report_b["changed"], Json::array({damaged}));
  const std::string ambiguous = "That archive is kept in more than one location (" + drive_a.string() + ", " +
                                drive_b.string() + "). Choose the copy in the archive list.";
  EXPECT_EQ(error_of(handled.answers[2]), ambiguous);
  EXPECT_FALSE(ok_value(handled.answers[3]).empty());
  EXPECT_EQ(ok_value(handled.answers[4]), ok_value(handled.answers[3]));
  ok_value(handled.answers[5]);
  EXPECT_EQ(ok_value(handled.answers[6]), Json::array());
  EXPECT_EQ(ok_value(handled.answers[7]), Json::array({summary}));
  EXPECT_EQ(ok_value(handled.answers[8]), Json::array({summary}));
  EXPECT_TRUE(fs::exists(copy_b / "ai-summaries.json"));
  EXPECT_FALSE(fs::exists(drive_a / "archives" / std::string(udid) / made.timestamp / "ai-summaries.json"));
  EXPECT_EQ(error_of(handled.answers[9]), ambiguous);

  // Drive B's copy goes alone: drive A's archive and live backup stay. Then drive A's own last
  // archive takes drive A's live backup with it.
  auto deleted = invoke_session(sandbox.root(), {{"delete_archive", Json{{"id", id_b}}},
                                                 {"list_archives", Json::object()},
                                                 {"verify_archive", Json{{"id", made.id}}},
                                                 {"delete_archive", Json{{"id", id_a}}},
                                                 {"list_archives", Json::object()}});
  ASSERT_EQ(deleted.answers.size(), 5u);
  EXPECT_EQ(ok_value(deleted.answers[0]), (Json{{"removed_live_backup", false}}));
  const Json left = ok_value(deleted.answers[1]);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["copy_id"], id_a);
  EXPECT_EQ(ok_value(deleted.answers[2])["ok"], true);  // one copy left: the plain id names it
  EXPECT_EQ(ok_value(deleted.answers[3]), (Json{{"removed_live_backup", true}}));
  EXPECT_EQ(ok_value(deleted.answers[4]), Json::array());
  EXPECT_FALSE(fs::exists(copy_b));
  EXPECT_FALSE(fs::exists(drive_a / std::string(udid)));
}

// A copy named for a location that holds none, or for no location at all, is not found elsewhere.
TEST(ArchiveCopies, ACopyIdNamesOnlyItsOwnLocation) {
  const ArchiveSandbox sandbox;
  const ArchiveInfo made = make_archive(sandbox);
  const fs::path other = sandbox.root() / "other" / "Velmarinth Backups";
  fs::create_directories(other);
  sandbox.write_settings({sandbox.storage_root(), other});
  auto run = invoke_session(sandbox.root(), {{"verify_archive", Json{{"id", archive_copy_id(made.id, other.string())}}},
                                             {"delete_archive", Json{{"id", made.id + "@0000000000000000"}}},
                                             {"delete_archive", Json{{"id", made.id + "@a/b"}}}});
  ASSERT_EQ(run.answers.size(), 3u);
  EXPECT_EQ(error_of(run.answers[0]), "That archive no longer exists.");
  EXPECT_EQ(error_of(run.answers[1]), "That archive no longer exists.");
  EXPECT_EQ(error_of(run.answers[2]), "Invalid archive id: " + made.id + "@a/b");
  EXPECT_TRUE(fs::is_directory(sandbox.archive_dir(udid, made.timestamp)));
}

// An import killed as it publishes the archive, after it merged the bundle's groups: nothing is
// listed, and the same import again brings the archive in, with the groups once.
TEST(ArchiveCopies, AnImportKilledAsItPublishesIsFinishedByTheNextImport) {
  const ArchiveSandbox first;
  const ArchiveInfo made = make_archive(first);
  const fs::path bundle = export_with_group(first, made);

  const ArchiveSandbox second;
  const fs::path device_archives = second.storage_root() / "archives" / std::string(udid);
  // The publish: the rename into the device's archives folder, which strace stops on entering it.
  const std::string kill_at_publish = "exec strace -f -qq -o /dev/null -P '" + device_archives.string() +
                                      "' -e trace=renameat2 -e inject=renameat2:signal=KILL \"$0\" < \"$1\"";
  const auto killed = vlm::testing::invoke_lines(VLM_INVOKE, second.root(),
                                                 vlm::testing::request_lines(std::vector<std::pair<std::string, Json>>{
                                                     {"import_archive", Json{{"src", bundle.string()}}}}),
                                                 {.shell = kill_at_publish});
  ASSERT_TRUE(killed);
  EXPECT_NE(killed->exit.exit_code, 0);
  EXPECT_TRUE(killed->answers.empty());
  EXPECT_FALSE(fs::exists(device_archives / made.timestamp));
  EXPECT_EQ(hidden_entries(second.storage_root() / "archives").size(), 1u);  // the import folder

  auto again = invoke_session(second.root(), {{"list_archives", Json::object()},
                                              {"list_groups", Json::object()},
                                              {"import_archive", Json{{"src", bundle.string()}}},
                                              {"list_archives", Json::object()},
                                              {"list_groups", Json::object()}});
  ASSERT_EQ(again.answers.size(), 5u);
  EXPECT_EQ(ok_value(again.answers[0]), Json::array());
  const Json merged = ok_value(again.answers[1]);
  ASSERT_EQ(merged.size(), 1u);  // merged before the kill
  EXPECT_EQ(merged[0]["name"], "Family");
  EXPECT_EQ(ok_value(again.answers[2])["id"], made.id);
  const Json listed = ok_value(again.answers[3]);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], made.id);
  EXPECT_EQ(ok_value(again.answers[4]), merged);
  EXPECT_TRUE(hidden_entries(second.storage_root() / "archives").empty());
}

// Copies of an archive folder under other names ("… (copy)", a name with a line break) are no
// second copy of the archive: the listing names them as strays, which the user can remove without
// touching the archive or the live backup; a real archive is not removed that way.
TEST(ArchiveCopies, ACopiedArchiveFolderIsAStrayNotASecondCopy) {
  const ArchiveSandbox sandbox;
  const ArchiveInfo made = make_archive(sandbox);
  const fs::path original = sandbox.archive_dir(udid, made.timestamp);
  const fs::path device_archives = original.parent_path();
  const std::string copied = made.timestamp + " (copy)";
  const std::string broken = made.timestamp + "\nx";
  fs::copy(original, device_archives / copied, fs::copy_options::recursive);
  fs::copy(original, device_archives / broken, fs::copy_options::recursive);
  const std::string root = sandbox.storage_root().string();

  auto run = invoke_session(
      sandbox.root(),
      {{"list_archives", Json::object()},
       {"list_stray_archives", Json::object()},
       {"remove_stray_archive", Json{{"location", root}, {"udid", udid}, {"folder", copied}}},
       {"remove_stray_archive", Json{{"location", root}, {"udid", udid}, {"folder", made.timestamp}}},
       {"remove_stray_archive", Json{{"location", root}, {"udid", udid}, {"folder", "../" + made.timestamp}}},
       {"remove_stray_archive", Json{{"location", "/elsewhere"}, {"udid", udid}, {"folder", broken}}},
       {"list_stray_archives", Json::object()},
       {"verify_archive", Json{{"id", made.id}}}});
  ASSERT_EQ(run.answers.size(), 8u);
  const Json listed = ok_value(run.answers[0]);
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], made.id);
  // Shown escaped (the line break reads \x0a), and named by the bytes of its handles.
  const auto stray = [&](const std::string& folder) {
    return Json{{"location", root},
                {"udid", udid},
                {"folder", util::escaped_utf8(folder)},
                {"named_id", made.id},
                {"udid_handle", util::hex_of_bytes(udid)},
                {"folder_handle", util::hex_of_bytes(folder)}};
  };
  EXPECT_EQ(ok_value(run.answers[1]), Json::array({stray(broken), stray(copied)}));  // by name, bytewise
  ok_value(run.answers[2]);
  EXPECT_EQ(error_of(run.answers[3]), "That folder is an archive, not a stray copy.");
  EXPECT_EQ(error_of(run.answers[4]), "That folder is no longer there.");
  EXPECT_EQ(error_of(run.answers[5]), "That folder is no longer there.");
  EXPECT_EQ(ok_value(run.answers[6]), Json::array({stray(broken)}));
  EXPECT_EQ(ok_value(run.answers[7])["ok"], true);
  EXPECT_FALSE(fs::exists(device_archives / copied));
  EXPECT_TRUE(fs::is_directory(original));
  EXPECT_TRUE(fs::is_directory(device_archives / broken));
  EXPECT_TRUE(fs::is_directory(sandbox.live_dir(udid)));
}

}  // namespace
}  // namespace vlm::archive
