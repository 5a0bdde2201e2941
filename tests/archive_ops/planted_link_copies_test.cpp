// Links planted by another local user where the application reads or writes files: in the folder
// export-all writes conversation titles into, at an attachment's destination, and inside live
// backups and archives that are copied. Each case runs through the real dispatcher as the victim;
// the link is refused with a clear text, and the file or folder it names stays byte for byte as it
// was.

#include <gtest/gtest.h>

#include "archive_ops_support.hpp"
#include "backup/open_backup.hpp"
#include "invoke_session.hpp"

namespace vlm::archive::testing {
namespace {

using vlm::testing::read_bytes;
using vlm::testing::write_file;

constexpr std::string_view first_archive = "2024-05-01_120000";
constexpr std::string_view second_archive = "2024-05-02_120000";
// Unlike the two names above, this one never gets a copy of the backup: it exists only as a link
// standing where an archive's own folder would be.
constexpr std::string_view linked_archive = "2024-05-03_120000";

// An archive is addressed over the commands as <udid>@<timestamp>, while on disk the two parts are
// nested folders.
std::string archive_id(std::string_view timestamp) { return std::string(udid) + "@" + std::string(timestamp); }
std::string link_text(const fs::path& path) {
  return "Refusing " + path.string() + ": it is a link, which is not followed";
}
// Answers are compared as whole JSON objects, so a successful save must carry an explicit null
// value, not merely ok.
Json ok() { return Json{{"ok", true}, {"value", nullptr}}; }
Json error(std::string text) { return Json{{"ok", false}, {"error", std::move(text)}}; }

// Plants every link first, sends all commands in one session, and only then inspects the disk, so
// the final checks cover the combined effect of all rows.
TEST(PlantedLinkCopies, EveryLinkIsRefusedAndItsTargetStaysAsItWas) {
  const ArchiveSandbox sandbox;
  const auto written = write_live_backup(sandbox, Encryption::plain);
  const fs::path live = written.dir;
  // Looked up while the backup is still intact, because this very path is replaced by a link
  // further down.
  const auto jpeg =
      backup::find_attachment_file(messages::testing::open_phone_backup(live), messages::testing::jpeg_attachment);
  ASSERT_TRUE(jpeg);
  // Kept relative to the backup so that the same file can be found in each archive copy by
  // appending it to that archive's folder.
  const fs::path jpeg_key = jpeg->lexically_relative(live);  // <shard>/<fileID>

  // Two archives of the phone, made before anything is planted.
  for (const auto timestamp : {first_archive, second_archive}) {
    // Plain recursive copies of the live folder. fs::copy without a symlink option follows links,
    // so copying after planting would put the victim's bytes into the archives as ordinary files.
    const fs::path archive = sandbox.archive_dir(udid, timestamp);
    fs::create_directories(archive.parent_path());
    fs::copy(live, archive, fs::copy_options::recursive);
  }

  // What the hostile user wants overwritten or read: a file and a folder of the victim's.
  const fs::path victim = sandbox.root() / "victim";
  const std::string secret_bytes = "the victim's own bytes\n";
  write_file(victim / "secret.txt", secret_bytes);
  write_file(victim / "folder" / "diary.txt", secret_bytes);
  // Whatever holds the name goes first, since creating a link fails on an existing name.
  // remove_all does not follow a link, so planting over an earlier link leaves its target alone.
  const auto plant = [](const fs::path& target, const fs::path& link) {
    fs::remove_all(link);
    if (fs::is_directory(target)) {
      fs::create_directory_symlink(target, link);
    } else {
      fs::create_symlink(target, link);
    }
  };

  // Export-all writes <title>.csv into one folder: one title was planted as a link, one is a file
  // the user already has there and asked to replace.
  const fs::path out = sandbox.root() / "exports";
  // Mom.csv and photo.jpg become links to the secret, while Dad.csv is a regular file with old
  // contents: the control case, which shows that replacing a file still works.
  fs::create_directories(out);
  plant(victim / "secret.txt", out / "Mom.csv");
  write_file(out / "Dad.csv", "last week's export");
  plant(victim / "secret.txt", out / "photo.jpg");
  // Inside the live backup and the archives.
  plant(victim / "secret.txt", *jpeg);
  // The three archives differ in how high the link sits: here the file itself, next the folder
  // holding it, and last the archive's whole folder.
  plant(victim / "secret.txt", sandbox.archive_dir(udid, first_archive) / jpeg_key);
  // The refusal must name this folder, not a file below it. Planting removes the real folder with
  // everything in it, so the files it held can then be reached only through the link.
  const fs::path linked_folder = sandbox.archive_dir(udid, second_archive) / jpeg_key.parent_path();
  plant(victim / "folder", linked_folder);
  plant(victim / "folder", sandbox.archive_dir(udid, linked_archive));

  const auto save = [](const fs::path& path) { return Json{{"path", path.string()}, {"contents", "new,export\n"}}; };
  struct Row {
    std::string what;
    std::string command;
    Json args;
    Json answer;
  };
  // Rows run in this order, and each answer must match exactly, including the path in its text.
  // The U+0000 is appended as std::string(1, '\0') because a C string literal would end at it. If
  // the first such path were cut there, a file named Mom would appear in the exports folder.
  const std::vector<Row> rows = {
      {"export-all: a title planted as a link", "save_text_file", save(out / "Mom.csv"),
       error("Couldn't save the file: " + (out / "Mom.csv").string() + " is a link, which is not followed")},
      {"export-all: a file the user chose to replace", "save_text_file", save(out / "Dad.csv"), ok()},
      {"a path cut short at U+0000", "save_text_file",
       save((out / "Mom").string() + std::string(1, '\0') + "x/../../../pwn.csv"),
       error("invalid args `path` for command `save_text_file`: a path may not hold the character U+0000")},
      {"an attachment's destination planted as a link", "export_attachment",
       Json{{"udid", udid}, {"path", (live / "Info.plist").string()}, {"dest", (out / "photo.jpg").string()}},
       error("Couldn't save the attachment: " + (out / "photo.jpg").string() + " is a link, which is not followed")},
      {"an attachment's destination holding U+0000", "export_attachment",
       Json{{"udid", udid},
            {"path", (live / "Info.plist").string()},
            {"dest", (out / "x").string() + std::string(1, '\0') + ".jpg"}},
       error("invalid args `dest` for command `export_attachment`: a path may not hold the character U+0000")},
      {"a verified export of a live backup holding a link", "create_verified_export",
       Json{{"id", udid}, {"dest", (out / "package.zip").string()}}, error(link_text(*jpeg))},
      {"archiving a live backup holding a link", "archive_backup", Json{{"udid", udid}}, error(link_text(*jpeg))},
      {"exporting an archive holding a linked file", "export_archive",
       Json{{"id", archive_id(first_archive)}, {"dest", (out / "first.zip").string()}},
       error(link_text(sandbox.archive_dir(udid, first_archive) / jpeg_key))},
      {"exporting an archive holding a linked folder", "export_archive",
       Json{{"id", archive_id(second_archive)}, {"dest", (out / "second.zip").string()}},
       error(link_text(linked_folder))},
      {"exporting an archive folder that is a link", "export_archive",
       Json{{"id", archive_id(linked_archive)}, {"dest", (out / "linked.zip").string()}},
       error("That archive no longer exists.")},
      {"importing from a path holding U+0000", "import_archive",
       Json{{"src", (out / "first.zip").string() + std::string(1, '\0')}},
       error("invalid args `src` for command `import_archive`: a path may not hold the character U+0000")},
  };
  std::vector<std::pair<std::string, Json>> requests;
  for (const auto& row : rows) requests.emplace_back(row.command, row.args);
  const auto output = invoke_session(sandbox.root(), requests);
  // Stops here on a mismatch, because the loop below pairs answers with rows by index.
  ASSERT_EQ(output.answers.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_EQ(output.answers[i], rows[i].answer);
  }

  EXPECT_EQ(read_bytes(victim / "secret.txt"), vlm::testing::bytes_of(secret_bytes));
  EXPECT_EQ(read_bytes(victim / "folder" / "diary.txt"), vlm::testing::bytes_of(secret_bytes));
  // The byte checks above would miss a new file created through the folder link, so the complete
  // list of names is compared too.
  EXPECT_EQ(files_below(victim), (std::vector<std::string>{"folder/diary.txt", "secret.txt"}));
  // Shows that the one permitted save really replaced last week's text and did not just answer ok.
  EXPECT_EQ(vlm::testing::text_of(read_bytes(out / "Dad.csv")), "new,export\n");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out)) {
    // is_symlink looks at the entry itself, not its target. The suffix tells a link left in place
    // from one swapped for a regular file, which would also leave the victim's bytes unchanged.
    left.push_back(entry.path().filename().string() + (entry.is_symlink() ? " (link)" : ""));
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"Dad.csv", "Mom.csv (link)", "photo.jpg (link)"}))
      << "no package, bundle or cut-short file";
  EXPECT_FALSE(fs::exists(sandbox.root() / "pwn.csv"));
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(sandbox.storage_root() / "archives" / std::string(udid), ignored)) {
    const auto name = entry.path().filename();
    // The three planted names are the only ones accepted, so a half-built folder left by the
    // refused archive_backup would fail here as well.
    EXPECT_TRUE(name == first_archive || name == second_archive || name == linked_archive)
        << "no new archive: " << entry.path();
  }
}

}  // namespace
}  // namespace vlm::archive::testing
