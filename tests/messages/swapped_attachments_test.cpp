// Someone who can write the backup folder swaps an attachment, or the folder it lies in, with a
// link to a file of the user's outside the backup, back and forth as fast as the system lets a
// thread do it, while the page's readers, Save and the export copy read it. Whatever moment each
// read meets, its answer is the real file's or a refusal: never the outside file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "export/file_exports.hpp"
#include "messages/attachments.hpp"
#include "messages/heif_jpeg.hpp"
#include "messages/message_list.hpp"
#include "messages_test_support.hpp"
#include "platform/contained_files.hpp"
#include "support/name_swapper.hpp"
#include "util/atomic_file.hpp"

namespace vlm::messages {
namespace {

using namespace testing;

constexpr int reads_per_reader = 400;

Bytes grey_jpeg(std::uint8_t shade) {
  const std::vector<std::uint8_t> pixels(16 * 16 * 3, shade);
  auto jpeg = rgb_to_jpeg(pixels.data(), 16 * 3, 16, 16, 80);
  if (!jpeg) throw std::runtime_error(jpeg.error());
  return *jpeg;
}

std::string as_text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

class SwappedAttachments : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = util::Runtime::create();
    ASSERT_TRUE(created);
    runtime_ = std::move(*created);
    dir_ = write_backup_of(sandbox_, phone_messages(SmsGeneration::ios18));
    const auto backup = open_phone_backup(dir_);
    auto list = load_messages(backup, ann_sms_chat);
    ASSERT_TRUE(list) << list.error();
    for (const auto& message : *list) {
      for (const auto& attachment : message.attachments) {
        if (attachment.filename == jpeg_attachment && attachment.path) path_ = fs::canonical(*attachment.path);
      }
    }
    ASSERT_FALSE(path_.empty()) << "the photo has no path";
    // The user's own file outside the backup, a picture too, so that every reader would serve it.
    outside_ = sandbox_.root() / "home" / ".ssh";
    fs::create_directories(outside_ / path_.parent_path().filename());
    vlm::testing::write_file(outside_ / path_.parent_path().filename() / path_.filename(), as_text(secret_));
    vlm::testing::write_file(outside_ / "id_rsa", as_text(secret_));
  }
  void TearDown() override { runtime_->shutdown(); }

  using Reader = std::function<std::expected<std::string, std::string>()>;

  // What each reader answers with the real file, and what it would answer with the outside one.
  std::pair<std::string, std::string> answers_of(const Reader& read) {
    auto real = read();
    EXPECT_TRUE(real) << real.error();
    const std::string stored = as_text(read_bytes(path_));
    vlm::testing::write_file(path_, as_text(secret_));
    auto outside = read();
    vlm::testing::write_file(path_, stored);
    EXPECT_TRUE(outside) << outside.error();
    EXPECT_NE(real.value_or(""), outside.value_or("")) << "the outside file would not be told apart";
    return {real.value_or(""), outside.value_or("")};
  }

  std::vector<std::pair<const char*, Reader>> readers() {
    const auto backup = std::make_shared<backup::OpenBackup>(open_phone_backup(dir_));
    const std::string path = path_.string();
    const fs::path saved = sandbox_.root() / "saved.jpg";
    return {
        {"read_attachment", [=, this] { return attachment_data_url(*backup, path, *runtime_); }},
        {"the bubble's thumbnail", [=, this] { return attachment_thumbnail_url(*backup, path, *runtime_); }},
        {"the picture route",
         [=, this]() -> std::expected<std::string, std::string> {
           auto bytes = attachment_thumbnail_picture(*backup, path, *runtime_);
           if (!bytes) return std::unexpected(bytes.error());
           return std::string(bytes->begin(), bytes->end());
         }},
        {"Save",
         [=]() -> std::expected<std::string, std::string> {
           auto saved_ok = exporting::copy_attachment_out(backup->dir, std::nullopt, path, saved);
           if (!saved_ok) return std::unexpected(saved_ok.error());
           return as_text(read_bytes(saved));
         }},
        {"the export's copy",
         [=, this]() -> std::expected<std::string, std::string> {
           auto opened = platform::open_contained_file(dir_, path);
           if (!opened) return std::unexpected(opened.error().text);
           return util::read_open_file(opened->get());
         }},
    };
  }

  // Every reader, `reads_per_reader` times, while `swapped` (a name in `folder`) and its link
  // change places: each answer is the real file's or an error.
  void read_while_swapping(const fs::path& folder, const std::string& swapped) {
    for (const auto& [what, read] : readers()) {
      SCOPED_TRACE(what);
      const auto [real, outside] = answers_of(read);
      int served = 0;
      int refused = 0;
      std::string first_refusal;
      {
        vlm::testing::NameSwapper swapper(folder, swapped, swapped + ".swap");
        for (int n = 0; n < reads_per_reader; ++n) {
          auto answer = read();
          if (!answer) {
            if (first_refusal.empty()) first_refusal = answer.error();
            ++refused;
            continue;
          }
          ASSERT_NE(*answer, outside) << "read " << n << " served the outside file";
          ASSERT_EQ(*answer, real) << "read " << n;
          ++served;
        }
        const auto swapped_times = swapper.stop();
        EXPECT_EQ(swapped_times.error, 0) << std::strerror(swapped_times.error);
        EXPECT_GT(swapped_times.exchanges, 0);
      }
      // For the record: how the reads met the swaps differs from run to run.
      RecordProperty(std::string(what) + " served", served);
      RecordProperty(std::string(what) + " refused", refused);
      if (!first_refusal.empty()) RecordProperty(std::string(what) + " refusal", first_refusal);
      // Back in place, the file reads as before.
      EXPECT_EQ(read().value_or(""), real);
    }
  }

  Sandbox sandbox_;
  std::unique_ptr<util::Runtime> runtime_;
  fs::path dir_;
  fs::path path_;     // the photo's stored file
  fs::path outside_;  // the user's folder outside the backup
  const Bytes secret_ = grey_jpeg(30);
};

// The stored file itself and a link to the user's file take turns at its name.
TEST_F(SwappedAttachments, TheFileAndALinkTakingTurnsNeverServeTheOutsideFile) {
  fs::create_symlink(outside_ / "id_rsa", path_.parent_path() / (path_.filename().string() + ".swap"));
  read_while_swapping(path_.parent_path(), path_.filename().string());
}

// The folder the file lies in and a link to a folder of the user's take turns: a check of the
// whole path by name, then an open by name, would follow the link.
TEST_F(SwappedAttachments, ItsFolderAndALinkTakingTurnsNeverServeTheOutsideFile) {
  const fs::path folder = path_.parent_path();
  fs::create_symlink(outside_ / folder.filename(), folder.parent_path() / (folder.filename().string() + ".swap"));
  read_while_swapping(folder.parent_path(), folder.filename().string());
}

}  // namespace
}  // namespace vlm::messages
