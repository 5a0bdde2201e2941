// Attachments as data URLs: typing by magic bytes, the conversions through the real ffmpeg, the
// fallback to the stored bytes, and the paths the page may ask for.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "messages/attachments.hpp"
#include "messages/message_list.hpp"
#include "messages_test_support.hpp"
#include "util/base64.hpp"

namespace vlm::messages {
namespace {

using namespace testing;

std::string base64(const Bytes& bytes) { return util::base64_encode(std::span<const unsigned char>(bytes)); }

Bytes ftyp(std::string_view brand) {
  Bytes bytes = {0x00, 0x00, 0x00, 0x18};
  const auto add = [&](std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); };
  add("ftyp");
  add(brand);
  add("\0\0\0\0junk that no decoder takes for an image");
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

TEST_F(AttachmentReading, HeicThatFfmpegCannotDecodeArrivesAsStored) {
  const auto backup = open_phone_backup(dir);
  auto url = attachment_data_url(backup, path_of(backup, heic_name), *runtime);
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url, "data:image/heic;base64," + base64(ftyp("heic")));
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

}  // namespace
}  // namespace vlm::messages
