// save_text_file, export_attachment and video_thumbnail end to end: the real dispatcher in the
// vlm-invoke program on generated backups (plain live, an archive, encrypted locked then unlocked),
// the real ffmpeg for poster frames.

#include <gtest/gtest.h>

#include "backup/open_backup.hpp"
#include "export_test_support.hpp"
#include "messages_test_support.hpp"
#include "support/invoke_session.hpp"
#include "support/small_volume.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace vlm::exporting {
namespace {

namespace fs = std::filesystem;
using messages::testing::Encryption;
using messages::testing::Sandbox;
using messages::testing::udid;

constexpr std::string_view timestamp = "2024-05-01_120000";
constexpr std::string_view locked_udid = "00008101-000A1B2C3D4E5F60";
constexpr std::string_view not_found = "No such file or directory (os error 2)";

struct Request {
  std::string command;
  Json args;
};

// One vlm-invoke session reading the requests from its standard input; one envelope per request.
std::vector<Json> invoke_session(const fs::path& scratch, const std::vector<Request>& requests) {
  std::vector<std::pair<std::string, Json>> lines;
  for (const auto& request : requests) lines.emplace_back(request.command, request.args);
  auto run = vlm::testing::invoke_lines(VLM_INVOKE, scratch, vlm::testing::request_lines(lines));
  if (!run || !run->exit.success()) throw std::runtime_error("vlm-invoke failed");
  if (!run->unreadable.empty()) throw std::runtime_error("not JSON: " + run->unreadable.front());
  return std::move(run->answers);
}

Json ok(Json value = nullptr) { return Json{{"ok", true}, {"value", std::move(value)}}; }
Json error(std::string text) { return Json{{"ok", false}, {"error", std::move(text)}}; }

// The width in the IHDR chunk of the PNG in a data URL; 0 when it is not one.
std::uint32_t png_width(const std::string& data_url) {
  constexpr std::string_view prefix = "data:image/png;base64,";
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (!data_url.starts_with(prefix) || data_url.size() < prefix.size() + 32) return 0;
  // 32 Base64 characters hold the first 24 bytes: signature, IHDR length and type, width, height.
  std::string head;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : std::string_view(data_url).substr(prefix.size(), 32)) {
    bits = bits << 6 | static_cast<std::uint32_t>(alphabet.find(c));
    if ((count += 6) >= 8) head += static_cast<char>(bits >> (count -= 8) & 0xFF);
  }
  if (head.substr(1, 3) != "PNG" || head.substr(12, 4) != "IHDR") return 0;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])); };
  return byte(16) << 24 | byte(17) << 16 | byte(18) << 8 | byte(19);
}

class FileExportCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::run_tool({"ffmpeg", "-hide_banner", "-version"})) GTEST_FAIL() << "ffmpeg is not on the search path";
    fs::create_directories(out);
  }

  fs::path make_video(const fs::path& path, std::string_view seconds) {
    const std::string source = "testsrc=size=320x240:rate=10:duration=" + std::string(seconds);
    if (!testing::run_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source, "-c:v",
                            "mpeg4", path.string()})) {
      throw std::runtime_error("cannot make " + path.string());
    }
    return path;
  }

  Sandbox sandbox;
  const fs::path out = sandbox.root() / "out";
};

TEST_F(FileExportCommands, AttachmentsAndPosterFramesFromEveryKindOfBackup) {
  // A plain live backup with two videos beside its files, and a plain archive of the same phone.
  const fs::path live = messages::testing::write_phone_backup(sandbox, fixtures::SmsGeneration::ios18);
  const fs::path clip = make_video(live / "clip.mp4", "2");
  const fs::path short_clip = make_video(live / "short.mp4", "0.5");
  const fs::path archive = sandbox.archive_dir(udid, timestamp);
  fs::create_directories(archive.parent_path());
  fs::copy(live, archive, fs::copy_options::recursive);
  const std::string archive_id = std::string(udid) + "@" + std::string(timestamp);
  const auto stored_jpeg =
      backup::find_attachment_file(messages::testing::open_phone_backup(live), messages::testing::jpeg_attachment);
  ASSERT_TRUE(stored_jpeg);
  const std::string jpeg = testing::text_of(messages::testing::jpeg_bytes());

  // Ways out of the backup: "..", and a link inside it to a file elsewhere.
  const fs::path secret = sandbox.root() / "secret.txt";
  testing::write_file(secret, "not part of any backup");
  const std::string dotdot = (live / ".." / ".." / ".." / "secret.txt").string();
  fs::create_symlink(secret, live / "link.txt");

  // An encrypted backup of another phone, and the decrypted copy an earlier unlock left behind.
  auto builder = messages::testing::phone_builder(Encryption::encrypted);
  builder.udid(std::string(locked_udid));
  ASSERT_TRUE(fixtures::add_messages(builder, messages::testing::phone_messages(fixtures::SmsGeneration::ios18)));
  const fs::path encrypted = sandbox.live_dir(locked_udid);
  ASSERT_TRUE(builder.write(encrypted));
  const auto opened = messages::testing::open_phone_backup(encrypted, Encryption::encrypted);
  const auto decrypted_jpeg = backup::find_attachment_file(opened, messages::testing::jpeg_attachment);
  ASSERT_TRUE(decrypted_jpeg);
  ASSERT_TRUE(decrypted_jpeg->string().starts_with(opened.decryption->work_dir.string()));
  const auto stored_encrypted = backup::backup_file_path_if_present(
      opened, fs::path(stored_jpeg->filename()).string());  // the same fileID in both backups
  ASSERT_TRUE(stored_encrypted);

  testing::write_file(out / "replaced.jpg", std::string(100'000, 'o'));
  const auto dest = [&](std::string_view name) { return (out / std::string(name)).string(); };
  const auto export_args = [&](std::string_view id, const std::string& path, const std::string& target) {
    return Json{{"udid", std::string(id)}, {"path", path}, {"dest", target}};
  };
  const auto thumbnail_args = [&](std::string_view id, const std::string& path, Json mime) {
    return Json{{"udid", std::string(id)}, {"path", path}, {"mime", std::move(mime)}};
  };
  const std::string outside = "Attachment path is outside the backup directory.";

  struct Row {
    std::string what;
    Request request;
    std::optional<Json> answer;  // none: a poster frame
    bool frame_at_one_second = true;
  };
  const std::vector<Row> rows = {
      // plain live backup
      {"a stored file", {"export_attachment", export_args(udid, stored_jpeg->string(), dest("live.jpg"))}, ok()},
      {"over an existing file", {"export_attachment", export_args(udid, clip.string(), dest("replaced.jpg"))}, ok()},
      {"into a missing folder",
       {"export_attachment", export_args(udid, clip.string(), dest("missing/x.mp4"))},
       error("Couldn't save the attachment: " + std::string(not_found))},
      {"a missing file",
       {"export_attachment", export_args(udid, (live / "gone.jpg").string(), dest("gone.jpg"))},
       error("Attachment not found: " + std::string(not_found))},
      {"out through ..", {"export_attachment", export_args(udid, dotdot, dest("dotdot.txt"))}, error(outside)},
      {"out through a link",
       {"export_attachment", export_args(udid, (live / "link.txt").string(), dest("link.txt"))},
       error(outside)},
      {"poster frame, mime null", {"video_thumbnail", thumbnail_args(udid, clip.string(), nullptr)}, std::nullopt},
      {"poster frame, any mime", {"video_thumbnail", thumbnail_args(udid, clip.string(), "text/plain")}, std::nullopt},
      {"a video too short for the frame at 1 s: its first frame",
       {"video_thumbnail", thumbnail_args(udid, short_clip.string(), "video/mp4")},
       std::nullopt,
       false},
      {"poster frame out through a link",
       {"video_thumbnail", thumbnail_args(udid, (live / "link.txt").string(), nullptr)},
       error(outside)},
      {"poster frame of a missing file",
       {"video_thumbnail", thumbnail_args(udid, (live / "gone.mp4").string(), nullptr)},
       error("Attachment not found: " + std::string(not_found))},
      // an archive: its own folder, not the live one
      {"from an archive",
       {"export_attachment", export_args(archive_id, (archive / "clip.mp4").string(), dest("archive.mp4"))},
       ok()},
      {"a live path under the archive id",
       {"export_attachment", export_args(archive_id, clip.string(), dest("wrong.mp4"))},
       error(outside)},
      {"poster frame from an archive",
       {"video_thumbnail", thumbnail_args(archive_id, (archive / "clip.mp4").string(), nullptr)},
       std::nullopt},
      {"an unknown archive",
       {"export_attachment", export_args(std::string(udid) + "@2020-01-01_000000", clip.string(), dest("no.mp4"))},
       error("That backup could not be found.")},
      {"a malformed id",
       {"export_attachment", export_args("../x", clip.string(), dest("no.mp4"))},
       error("Invalid device id: ../x")},
      // encrypted: locked even with the decrypted copy in the work folder, then unlocked
      {"locked export",
       {"export_attachment", export_args(locked_udid, decrypted_jpeg->string(), dest("locked.jpg"))},
       error("__VLM_ENCRYPTED_LOCKED__")},
      {"locked poster frame",
       {"video_thumbnail", thumbnail_args(locked_udid, decrypted_jpeg->string(), nullptr)},
       error("__VLM_ENCRYPTED_LOCKED__")},
      {"unlock",
       {"unlock_backup", Json{{"udid", std::string(locked_udid)}, {"password", messages::testing::password}}},
       std::nullopt},
      {"the decrypted copy",
       {"export_attachment", export_args(locked_udid, decrypted_jpeg->string(), dest("decrypted.jpg"))},
       ok()},
      {"the stored file as it is",
       {"export_attachment", export_args(locked_udid, stored_encrypted->string(), dest("stored.bin"))},
       ok()},
      {"another backup's file",
       {"export_attachment", export_args(locked_udid, clip.string(), dest("other.mp4"))},
       error(outside)},
  };
  std::vector<Request> requests;
  for (const auto& row : rows) requests.push_back(row.request);
  const auto answers = invoke_session(sandbox.root(), requests);
  ASSERT_EQ(answers.size(), rows.size());

  std::optional<std::string> first_frame;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    if (rows[i].answer) {
      EXPECT_EQ(answers[i], *rows[i].answer);
      continue;
    }
    ASSERT_EQ(answers[i]["ok"], true) << answers[i].dump();
    if (rows[i].request.command != "video_thumbnail") continue;
    const std::string url = answers[i]["value"].get<std::string>();
    EXPECT_EQ(png_width(url), 640u);
    // The same video gives the same picture whatever the page says its type is.
    if (!first_frame) first_frame = url;
    if (rows[i].frame_at_one_second) {
      EXPECT_EQ(url, *first_frame);
    } else {
      EXPECT_NE(url, *first_frame);
    }
  }

  EXPECT_EQ(testing::read_text(out / "live.jpg"), jpeg);
  EXPECT_EQ(testing::read_text(out / "replaced.jpg"), testing::read_text(clip));
  EXPECT_EQ(testing::read_text(out / "archive.mp4"), testing::read_text(archive / "clip.mp4"));
  EXPECT_EQ(testing::read_text(out / "decrypted.jpg"), jpeg);
  EXPECT_EQ(testing::read_text(out / "stored.bin"), testing::read_text(*stored_encrypted));
  EXPECT_NE(testing::read_text(out / "stored.bin"), jpeg);
  for (const char* refused : {"dotdot.txt", "link.txt", "gone.jpg", "wrong.mp4", "no.mp4", "locked.jpg", "other.mp4"}) {
    EXPECT_FALSE(fs::exists(out / refused)) << refused;
  }
  EXPECT_FALSE(fs::exists(out / "missing"));
  EXPECT_TRUE(fs::exists(*decrypted_jpeg));
  EXPECT_EQ(testing::read_text(secret), "not part of any backup");
}

// Into a folder without room: the file it would replace is kept, nothing of the copy is left, and
// the sentence says which folder is full and what the file needs.
TEST_F(FileExportCommands, AnAttachmentIntoAFullFolderKeepsTheFileItWouldReplace) {
  const fs::path live = messages::testing::write_phone_backup(sandbox, fixtures::SmsGeneration::ios18);
  testing::write_file(live / "big.bin", std::string(600 * 1024, 'b'));
  const vlm::testing::SmallVolume full(sandbox.root() / "full", 1024 * 1024);
  ASSERT_TRUE(full.mounted()) << full.error();
  testing::write_file(full.path() / "big.bin", "the earlier file");
  testing::write_file(full.path() / "filler", std::string(600 * 1024, 'f'));
  const auto answers =
      invoke_session(sandbox.root(), {{"export_attachment", Json{{"udid", std::string(udid)},
                                                                 {"path", (live / "big.bin").string()},
                                                                 {"dest", (full.path() / "big.bin").string()}}}});
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_FALSE(answers[0]["ok"].get<bool>()) << answers[0].dump();
  const std::string text = answers[0]["error"];
  EXPECT_TRUE(text.starts_with("Couldn't save the attachment: " + full.path().string() +
                               " is full: the file needs 0.6 MB and only "))
      << text;
  EXPECT_TRUE(text.ends_with(" MB is free.") || text.ends_with(" KB is free.")) << text;
  EXPECT_EQ(text.find("0.0 MB"), std::string::npos) << text;
  EXPECT_EQ(testing::read_text(full.path() / "big.bin"), "the earlier file");
  EXPECT_EQ(messages::testing::files_below(full.path()), (std::vector<std::string>{"big.bin", "filler"}));
}

TEST_F(FileExportCommands, SaveTextFileWritesTheBytesInPlace) {
  const std::string mixed = "name,text\r\n\"Ann\",\"caf\u00E9 \U0001F600\"\n\xEF\xBB\xBFstill here\n";
  testing::write_file(out / "long.csv", std::string(10'000, 'x'));
  testing::write_file(out / "emptied.txt", "previous content");
  const auto args = [&](const fs::path& path, const std::string& contents) {
    return Json{{"path", path.string()}, {"contents", contents}};
  };
  const auto answers = invoke_session(sandbox.root(), {
                                                          {"save_text_file", args(out / "long.csv", mixed)},
                                                          {"save_text_file", args(out / "new.txt", "plain")},
                                                          {"save_text_file", args(out / "emptied.txt", "")},
                                                          {"save_text_file", args(out / "no/such.txt", "x")},
                                                          {"save_text_file", args(out, "x")},
                                                          {"save_text_file", Json{{"path", "x"}}},
                                                      });
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[0], ok());
  EXPECT_EQ(answers[1], ok());
  EXPECT_EQ(answers[2], ok());
  EXPECT_EQ(answers[3], error("Couldn't save the file: " + std::string(not_found)));
  EXPECT_EQ(answers[4], error("Couldn't save the file: Is a directory (os error 21)"));
  EXPECT_EQ(answers[5], error("invalid args `contents` for command `save_text_file`: command save_text_file missing "
                              "required key contents"));

  EXPECT_EQ(testing::read_text(out / "long.csv"), mixed);
  EXPECT_EQ(testing::read_text(out / "new.txt"), "plain");
  EXPECT_TRUE(fs::exists(out / "emptied.txt"));
  EXPECT_EQ(fs::file_size(out / "emptied.txt"), 0u);
  EXPECT_FALSE(fs::exists(out / "no"));
}

}  // namespace
}  // namespace vlm::exporting
