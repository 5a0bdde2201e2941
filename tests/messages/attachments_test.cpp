// Attachments as data URLs: typing by magic bytes, the conversions through the real ffmpeg, the
// fallback to the stored bytes, and the paths the page may ask for.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <map>

#include "messages/attachments.hpp"
#include "messages/heif_jpeg.hpp"
#include "messages/message_list.hpp"
#include "messages/picture_header.hpp"
#include "messages/picture_thumbnail.hpp"
#include "messages_test_support.hpp"
#include "util/base64.hpp"

namespace vlm::messages {
namespace {

using namespace testing;

std::string base64(const Bytes& bytes) { return util::base64_encode(std::span<const unsigned char>(bytes)); }

// The path list_messages gave each stored name of a conversation's attachments.
std::map<std::string, std::string> attachment_paths(const std::vector<ChatMessage>& messages) {
  std::map<std::string, std::string> paths;
  for (const auto& message : messages) {
    for (const auto& attachment : message.attachments) {
      if (attachment.filename && attachment.path) paths[*attachment.filename] = *attachment.path;
    }
  }
  return paths;
}

// Twelve bytes: a box header and the brand, which no decoder takes for an image.
Bytes ftyp(std::string_view brand) {
  Bytes bytes = {0x00, 0x00, 0x00, 0x18, 'f', 't', 'y', 'p'};
  for (const char c : brand) bytes.push_back(static_cast<std::uint8_t>(c));
  return bytes;
}

TEST(AttachmentTypes, MagicNumbers) {
  const std::pair<Bytes, std::string_view> cases[] = {
      {{}, "application/octet-stream"},
      {{0xFF}, "application/octet-stream"},
      {{0xFF, 0xD8}, "application/octet-stream"},
      {{0xFF, 0xD8, 0xFF}, "image/jpeg"},
      {{0x89, 'P', 'N'}, "application/octet-stream"},
      {{0x89, 'P', 'N', 'G'}, "image/png"},
      {bytes_of("GIF89"), "application/octet-stream"},
      {bytes_of("GIF89a"), "image/gif"},
      {bytes_of("GIF87a..."), "image/gif"},
      {ftyp("M4A "), "audio/mp4"},
      {ftyp("heic"), "image/heic"},
      {ftyp("mif1"), "image/heic"},
      {ftyp("hevx"), "image/heic"},
      {ftyp("HEIC"), "video/mp4"},
      {ftyp("isom"), "video/mp4"},
      {ftyp("mp42"), "video/mp4"},
      {bytes_of("caff"), "audio/x-caf"},
      {bytes_of("#!AM"), "application/octet-stream"},
      {bytes_of("#!AMR\n"), "audio/amr"},
      {bytes_of("plain text"), "application/octet-stream"},
  };
  for (const auto& [bytes, mime] : cases) {
    SCOPED_TRACE(text_of(bytes));
    EXPECT_EQ(attachment_mime_type(bytes), mime);
    EXPECT_EQ(bytes_to_data_url(bytes), "data:" + std::string(mime) + ";base64," + base64(bytes));
  }
  EXPECT_EQ(bytes_to_data_url(bytes_of("abcd")), "data:application/octet-stream;base64,YWJjZA==");
}

constexpr std::string_view heic_name = "~/Library/SMS/Attachments/aa/01/AT5/IMG_0002.HEIC";
constexpr std::string_view amr_name = "~/Library/SMS/Attachments/aa/02/AT6/voice.amr";

class AttachmentReading : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = util::Runtime::create();
    ASSERT_TRUE(created);
    runtime = std::move(*created);
    auto d = phone_messages(SmsGeneration::ios18);
    fixtures::SmsMessage extra;
    extra.id = 20;
    extra.text = "media";
    extra.date = base_date + 3600;
    extra.chats = {group_chat};
    extra.attachments = {{std::string(heic_name), "image/heic", ftyp("heic")},
                         {std::string(amr_name), "audio/amr", bytes_of("#!AMR\nnot really audio")}};
    d.messages.push_back(extra);
    dir = write_backup_of(sandbox, d);
  }
  void TearDown() override { runtime->shutdown(); }

  // The path list_messages gave for the attachment of that stored name.
  std::string path_of(const backup::OpenBackup& backup, std::string_view filename) {
    for (const std::int64_t chat : {ann_sms_chat, group_chat}) {
      auto list = load_messages(backup, chat);
      EXPECT_TRUE(list) << list.error();
      if (!list) return {};
      for (const auto& message : *list) {
        for (const auto& attachment : message.attachments) {
          if (attachment.filename == filename && attachment.path) return *attachment.path;
        }
      }
    }
    ADD_FAILURE() << "no path for " << filename;
    return {};
  }

  Sandbox sandbox;
  std::unique_ptr<util::Runtime> runtime;
  fs::path dir;
};

TEST_F(AttachmentReading, ServesStoredImagesAsTheyAre) {
  const auto backup = open_phone_backup(dir);
  auto url = attachment_data_url(backup, path_of(backup, jpeg_attachment), *runtime);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "data:image/jpeg;base64," + base64(jpeg_bytes()));
}

TEST_F(AttachmentReading, ConvertsCafToMp3WithFfmpeg) {
  const auto backup = open_phone_backup(dir);
  auto url = attachment_data_url(backup, path_of(backup, caf_attachment), *runtime);
  ASSERT_TRUE(url) << url.error();
  const std::string prefix = "data:audio/mpeg;base64,";
  ASSERT_TRUE(url->starts_with(prefix)) << url->substr(0, 60);
  // MP3 from ffmpeg starts with its ID3 tag ("ID3" is "SUQz" in Base64).
  EXPECT_TRUE(url->substr(prefix.size()).starts_with("SUQz")) << url->substr(0, 80);
}

// The web view cannot draw a HEIF: one that is not converted is refused, never handed over.
TEST_F(AttachmentReading, HeicWithoutItsSizesIsRefusedNotHandedOver) {
  const auto backup = open_phone_backup(dir);
  auto url = attachment_data_url(backup, path_of(backup, heic_name), *runtime);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error(), "This HEIF file declares no picture size and is not shown. Save it to open it.");
}

TEST_F(AttachmentReading, WithoutAConverterAudioArrivesAsStored) {
  ::setenv("VELMARINTH_FFMPEG", (sandbox.root() / "no-such-ffmpeg").c_str(), 1);
  const auto backup = open_phone_backup(dir);
  auto caf = attachment_data_url(backup, path_of(backup, caf_attachment), *runtime);
  ASSERT_TRUE(caf) << caf.error();
  EXPECT_EQ(*caf, "data:audio/x-caf;base64," + base64(caf_bytes()));
  auto amr = attachment_data_url(backup, path_of(backup, amr_name), *runtime);
  ASSERT_TRUE(amr) << amr.error();
  EXPECT_EQ(*amr, "data:audio/amr;base64," + base64(bytes_of("#!AMR\nnot really audio")));
}

TEST_F(AttachmentReading, RefusesPathsOutsideTheBackup) {
  const auto backup = open_phone_backup(dir);
  const fs::path outside = sandbox.root() / "outside.jpg";
  run_sql(sandbox.root() / "outside.db", "CREATE TABLE t (x);");
  fs::copy_file(sandbox.root() / "outside.db", outside);
  auto refused = attachment_data_url(backup, outside.string(), *runtime);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Attachment path is outside the backup directory.");
  // A way out of the folder through "..".
  auto climbing = attachment_data_url(backup, (dir / ".." / ".." / ".." / "outside.jpg").string(), *runtime);
  ASSERT_FALSE(climbing);
  EXPECT_EQ(climbing.error(), "Attachment path is outside the backup directory.");

  // A link inside the backup that points out of it.
  fs::create_symlink(outside, dir / "link.jpg");
  auto linked = attachment_data_url(backup, (dir / "link.jpg").string(), *runtime);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "Attachment path is outside the backup directory.");

  auto missing = attachment_data_url(backup, (dir / "no-such-file").string(), *runtime);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Attachment not found: ")) << missing.error();

  const fs::path folder = fs::path(path_of(backup, jpeg_attachment)).parent_path();
  auto directory = attachment_data_url(backup, folder.string(), *runtime);
  ASSERT_FALSE(directory);
  EXPECT_TRUE(directory.error().starts_with("Unable to read attachment: ")) << directory.error();
}

TEST_F(AttachmentReading, EncryptedBackupsServeTheirDecryptedCopies) {
  Sandbox other;
  const auto encrypted_dir = write_phone_backup(other, SmsGeneration::ios18, Encryption::encrypted);
  const auto backup = open_phone_backup(encrypted_dir, Encryption::encrypted);
  const std::string path = path_of(backup, jpeg_attachment);
  ASSERT_TRUE(fs::path(path).string().starts_with(backup.decryption->work_dir.string())) << path;
  auto url = attachment_data_url(backup, path, *runtime);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "data:image/jpeg;base64," + base64(jpeg_bytes()));
  // The stored, encrypted file is inside the backup too, but is not the picture.
  auto stored = attachment_data_url(backup, (encrypted_dir / "Manifest.plist").string(), *runtime);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(stored->starts_with("data:application/octet-stream;base64,"));
}

// --- real HEIC photos, encoded at test time ---

extern "C" char** environ;

// Runs a program found on the search path, its output discarded; true when it exits with 0.
bool run_quietly(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int started = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return false;
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The width and height in a JPEG's first start-of-frame segment; {0, 0} when there is none.
std::pair<int, int> jpeg_size(const std::vector<std::uint8_t>& jpeg) {
  for (std::size_t i = 2; i + 8 < jpeg.size();) {
    if (jpeg[i] != 0xFF) return {0, 0};
    const std::uint8_t marker = jpeg[i + 1];
    const std::size_t length = static_cast<std::size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3];
    if (marker >= 0xC0 && marker <= 0xC2) {
      return {jpeg[i + 7] << 8 | jpeg[i + 8], jpeg[i + 5] << 8 | jpeg[i + 6]};
    }
    i += 2 + length;
  }
  return {0, 0};
}

class HeifPhotos : public ::testing::Test {
 protected:
  // A test-card picture of that size, made by ffmpeg and encoded as HEIC by heif-enc (x265), with
  // an embedded thumbnail of at most `thumbnail` pixels a side when one is asked for.
  fs::path make_heic(std::string_view name, int width, int height, int thumbnail = 0) {
    const fs::path png = sandbox.root() / (std::string(name) + ".png");
    const fs::path heic = sandbox.root() / (std::string(name) + ".heic");
    const std::string source = "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height);
    EXPECT_TRUE(run_quietly({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", source, "-frames:v", "1", png.string()}));
    std::vector<std::string> encode = {"heif-enc", "-q", "60", png.string(), "-o", heic.string()};
    if (thumbnail > 0) encode.insert(encode.begin() + 1, {"-t", std::to_string(thumbnail)});
    EXPECT_TRUE(run_quietly(encode)) << "heif-enc is missing";
    return heic;
  }
  // A camera-like JPEG of that size, made by ffmpeg.
  fs::path make_jpeg(std::string_view name, int width, int height) {
    const fs::path jpeg = sandbox.root() / (std::string(name) + ".jpg");
    const std::string source = "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height);
    EXPECT_TRUE(run_quietly(
        {"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", source, "-q:v", "4", "-frames:v", "1", jpeg.string()}));
    return jpeg;
  }
  // One "photos" message in the group chat carrying `attachments`, written as a backup and opened
  // into `backup`: each stored name's path as the conversation lists it.
  std::expected<std::map<std::string, std::string>, std::string> write_photos(
      std::int64_t id, std::vector<fixtures::SmsAttachment> attachments) {
    auto description = phone_messages(SmsGeneration::ios18);
    fixtures::SmsMessage message;
    message.id = id;
    message.text = "photos";
    message.date = base_date + 7200;
    message.chats = {group_chat};
    message.attachments = std::move(attachments);
    description.messages.push_back(message);
    backup = open_phone_backup(write_backup_of(sandbox, description));
    auto list = load_messages(backup, group_chat);
    if (!list) return std::unexpected(list.error());
    return attachment_paths(*list);
  }

  Sandbox sandbox;
  backup::OpenBackup backup;
};

TEST_F(HeifPhotos, DecodeToJpegOfTheSameSize) {
  for (const auto& [width, height] : {std::pair{320, 240}, std::pair{321, 243}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const auto heic = read_bytes(make_heic("photo" + std::to_string(width), width, height));
    ASSERT_TRUE(is_heif(heic));
    auto jpeg = heif_to_picture(heic);
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_EQ(jpeg->mime, "image/jpeg");
    EXPECT_EQ(attachment_mime_type(jpeg->bytes), "image/jpeg");
    EXPECT_EQ(jpeg_size(jpeg->bytes), std::pair(width, height));
  }
}

TEST_F(HeifPhotos, BrokenFilesFailWithLibheifsReason) {
  auto heic = read_bytes(make_heic("broken", 64, 64));
  heic.resize(heic.size() / 2);
  auto jpeg = heif_to_picture(heic);
  ASSERT_FALSE(jpeg);
  EXPECT_TRUE(jpeg.error().starts_with("Couldn't decode the HEIF image: ")) << jpeg.error();
  EXPECT_FALSE(heif_to_picture(ftyp("heic")));
}

TEST_F(HeifPhotos, ReachThePageAsJpegAndBrokenOnesNotAtAll) {
  const Bytes photo = read_bytes(make_heic("IMG_0005", 321, 243));
  Bytes broken = photo;
  broken.resize(broken.size() / 2);
  const std::string photo_name = "~/Library/SMS/Attachments/cc/03/AT7/IMG_0005.HEIC";
  const std::string broken_name = "~/Library/SMS/Attachments/cc/04/AT8/IMG_0006.HEIC";
  auto runtime = util::Runtime::create();
  ASSERT_TRUE(runtime);
  auto listed = write_photos(30, {{photo_name, "image/heic", photo}, {broken_name, "image/heic", broken}});
  ASSERT_TRUE(listed) << listed.error();
  auto& paths = *listed;
  auto converted = attachment_data_url(backup, paths[photo_name], **runtime);
  ASSERT_TRUE(converted) << converted.error();
  EXPECT_TRUE(converted->starts_with("data:image/jpeg;base64,/9j/")) << converted->substr(0, 40);
  auto stored = attachment_data_url(backup, paths[broken_name], **runtime);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), picture_not_shown);
  (*runtime)->shutdown();
}

// --- pictures at the size a bubble draws them ---

TEST_F(HeifPhotos, CameraJpegsComeReducedByEighthsToTheSideABubbleNeeds) {
  const struct {
    int width, height;
    std::pair<int, int> reduced;  // {0, 0}: served as stored
  } cases[] = {
      {4032, 3024, {504, 378}},  // a phone camera: an eighth
      {3024, 4032, {378, 504}},  // the same, upright
      {1600, 1200, {600, 450}},  // three eighths: a quarter would fall short of the side
      {865, 649, {433, 325}},    // just past twice the side: a half, rounded up
      {864, 648, {0, 0}},        // twice the side: the page draws it as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const auto jpeg = read_bytes(make_jpeg("camera", c.width, c.height));
    auto reduced = jpeg_thumbnail(jpeg);
    if (c.reduced == std::pair(0, 0)) {
      ASSERT_FALSE(reduced);
      EXPECT_FALSE(reduced.error().refused) << reduced.error().message;
      continue;
    }
    ASSERT_TRUE(reduced) << reduced.error().message;
    EXPECT_EQ(reduced->mime, "image/jpeg");
    EXPECT_EQ(jpeg_size(reduced->bytes), c.reduced);
  }
  // Not a JPEG libjpeg can read: not refused, so the stored bytes are served.
  auto broken = jpeg_thumbnail(jpeg_bytes());
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().refused);
  EXPECT_TRUE(broken.error().message.starts_with("Couldn't decode the JPEG image: ")) << broken.error().message;
}

TEST_F(HeifPhotos, UseTheirEmbeddedThumbnailWhenABubbleDrawsItAtMostAsLarge) {
  const struct {
    std::string name;
    int width, height, thumbnail;  // thumbnail: its longer side, 0 for none
    std::pair<int, int> drawn;
  } cases[] = {
      {"tall-enough", 1600, 1200, 400, {400, 300}},  // 300 rows: a bubble draws 288
      {"too-small", 1600, 1200, 320, {432, 324}},    // 240 rows would be enlarged: the photo reduced
      {"none", 1600, 1200, 0, {432, 324}},          {"upright", 1200, 1600, 0, {324, 432}},
      {"small", 321, 243, 0, {321, 243}},  // small already: the photo as decoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto drawn = heif_thumbnail(read_bytes(make_heic(c.name, c.width, c.height, c.thumbnail)));
    ASSERT_TRUE(drawn) << drawn.error().message;
    EXPECT_EQ(drawn->mime, "image/jpeg");
    EXPECT_EQ(jpeg_size(drawn->bytes), c.drawn);
  }
  auto broken = heif_thumbnail(jpeg_bytes());
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().refused);
}

TEST_F(HeifPhotos, ReachTheBubbleReducedWhileOtherPicturesComeAsStored) {
  const Bytes camera = read_bytes(make_jpeg("IMG_0010", 4032, 3024));
  const std::string camera_name = "~/Library/SMS/Attachments/dd/05/AT9/IMG_0010.JPG";
  const std::string png_name = "~/Library/SMS/Attachments/dd/06/AT10/Screenshot.PNG";
  auto runtime = util::Runtime::create();
  ASSERT_TRUE(runtime);
  auto listed = write_photos(31, {{camera_name, "image/jpeg", camera}, {png_name, "image/png", png_bytes()}});
  ASSERT_TRUE(listed) << listed.error();
  auto& paths = *listed;
  auto drawn = attachment_thumbnail_url(backup, paths[camera_name], **runtime);
  ASSERT_TRUE(drawn) << drawn.error();
  const std::string prefix = "data:image/jpeg;base64,";
  auto reduced = jpeg_thumbnail(camera);
  ASSERT_TRUE(reduced) << reduced.error().message;
  EXPECT_EQ(jpeg_size(reduced->bytes), std::pair(504, 378));
  EXPECT_EQ(*drawn, prefix + base64(reduced->bytes));
  // The viewer's picture is the file as stored.
  auto full = attachment_data_url(backup, paths[camera_name], **runtime);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(*full, prefix + base64(camera));
  auto png = attachment_thumbnail_url(backup, paths[png_name], **runtime);
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(*png, "data:image/png;base64," + base64(png_bytes()));
  (*runtime)->shutdown();
}

}  // namespace
}  // namespace vlm::messages
