// Crafted pictures that declare huge work in a few bytes, as an attacker's backup holds them, and
// real phone pictures beside them: each call in a vlm-invoke of its own, through the real
// dispatcher, with the answer, the wall time and the peak memory of vlm-invoke and its picture
// workers (from wait4) printed as a table, and the declared size of what the page is handed
// checked against the bounds. Nothing over 100 megapixels or with more than a few dozen scans
// reaches the page, a bubble is at most twice its drawn side, and real pictures still show.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "crafted_pictures.hpp"
#include "messages/message_list.hpp"
#include "messages/picture_header.hpp"
#include "messages/picture_thumbnail.hpp"
#include "messages_test_support.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "util/json.hpp"

extern char** environ;

namespace vlm::messages {
namespace {

namespace crafted = ::vlm::testing;
using namespace testing;
using crafted::PictureBytes;

constexpr std::string_view photo_name = "~/Library/SMS/Attachments/h1/01/AT7/IMG_0007.HEIC";
constexpr std::string_view card_name = "~/Library/SMS/Attachments/h2/02/AT8/card.vcf";
// The bound of the task: vlm-invoke and its workers together, on any of these calls.
constexpr long peak_bound_bytes = 700L << 20;
// A sanitizer build's worker has no address-space limit, so its peak says nothing of the shipped
// bound; the release run holds it.
constexpr bool memory_bounded = !sanitized_build;

struct Measured {
  Json envelope;
  double seconds = 0;
  long peak_bytes = 0;  // of vlm-invoke and every child it waited for
};

// vlm-invoke COMMAND ARGS as a child of our own, so that wait4 gives its own peak and its
// children's; its answer goes to a file (a data URL may be megabytes).
Measured invoke_measured(const fs::path& scratch, const std::string& command, const Json& args) {
  const fs::path answer_file = scratch / "answer.json";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, answer_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Another build's vlm-invoke may be measured on the same table (its figures, not its answers).
  const char* other = std::getenv("VLM_HOSTILE_PICTURES_INVOKE");
  std::string program = other != nullptr ? other : VLM_INVOKE;
  std::string arguments = util::to_compact_json(args);
  std::string name = command;
  char* argv[] = {program.data(), name.data(), arguments.data(), nullptr};
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("vlm-invoke did not start");
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("vlm-invoke was lost");
  Measured measured;
  measured.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  measured.peak_bytes = usage.ru_maxrss * 1024;
  const auto text = vlm::testing::text_of(vlm::testing::read_bytes(answer_file));
  auto parsed = util::parse_json(text.substr(0, text.find('\n')));
  if (!parsed) throw std::runtime_error("vlm-invoke answered no JSON: " + text.substr(0, 200));
  measured.envelope = std::move(*parsed);
  return measured;
}

void plant(const fs::path& at, const PictureBytes& bytes) {
  vlm::testing::write_file(at, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

enum class Expect {
  refused,  // an error that begins with `text`
  shown,    // a picture (as stored or made by the worker)
  either,   // shown, or the picture-not-shown sentence: which one depends on the machine's speed
};

struct HostileCase {
  const char* what;
  std::function<PictureBytes()> bytes;
  std::string command;
  Expect expect;
  std::string text = {};
  bool card = false;  // planted as the contact card, which the page reads without a click
};

class HostilePictures : public ::testing::Test {
 protected:
  void SetUp() override {
    auto description = phone_messages(SmsGeneration::ios18);
    fixtures::SmsMessage message;
    message.id = 40;
    message.text = "\ufffc\ufffc";
    message.date = base_date + 7200;
    message.chats = {group_chat};
    message.attachments = {{std::string(photo_name), "image/heic", jpeg_bytes()},
                           {std::string(card_name), "text/vcard", jpeg_bytes()}};
    description.messages.push_back(message);
    const fs::path dir = write_backup_of(sandbox, description);
    const auto backup = open_phone_backup(dir);
    auto list = load_messages(backup, group_chat);
    if (!list) throw std::runtime_error(list.error());
    for (const auto& listed : *list) {
      for (const auto& attachment : listed.attachments) {
        if (attachment.filename == photo_name && attachment.path) photo = *attachment.path;
        if (attachment.filename == card_name && attachment.path) card = *attachment.path;
      }
    }
    ASSERT_FALSE(photo.empty());
    ASSERT_FALSE(card.empty());
  }

  static const crafted::HeifTile& tile() {
    static const auto real = crafted::first_grid_tile(crafted::read_picture(crafted::test_picture("IMG_0967.HEIC")));
    return real;
  }

  PictureBytes camera_jpeg(int width, int height) {
    const fs::path jpeg = sandbox.root() / "camera.jpg";
    const std::string source = "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height);
    auto made = platform::run_process({"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i", source,
                                       "-q:v", "4", "-frames:v", "1", jpeg.string()});
    if (!made || !made->success()) throw std::runtime_error("ffmpeg made no JPEG");
    return crafted::read_picture(jpeg);
  }

  Sandbox sandbox;
  fs::path photo;
  fs::path card;
};

TEST_F(HostilePictures, CostAtMostTheWorkersLimitsAndHandThePageOnlyCheapPictures) {
  const std::string too_large = "This picture is too large to show here (";
  const std::string scans = "This picture has more than 40 scans";
  const std::string items = "This picture holds 19002 items";
  const auto grid = [](crafted::HeifGridOptions options) {
    return [options] { return crafted::heif_grid(tile(), options); };
  };
  const auto jpeg = [](std::uint32_t width, std::uint32_t height, crafted::JpegHeaderOptions options) {
    return [=] { return crafted::jpeg_header_only(width, height, options); };
  };
  const auto png = [] { return crafted::png_header_only(20000, 20000); };
  const auto iphone = [] { return crafted::read_picture(crafted::test_picture("IMG_0967.HEIC")); };
  const auto camera = [this] { return camera_jpeg(8064, 6048); };
  const std::vector<HostileCase> cases = {
      // What an attacker's backup holds.
      {"HEIF grid 16384² as card.vcf", grid({.columns = 32, .rows = 32, .width = 16384, .height = 16384}),
       "read_attachment", Expect::refused, too_large, true},
      {"progressive JPEG 10000², 199 scans", jpeg(10000, 10000, {.progressive = true, .scans = 199}),
       "attachment_thumbnail", Expect::refused, scans},
      {"HEIF whose thumbnail is a 9728² grid", grid({.thumbnail_tiles = 19}), "attachment_thumbnail", Expect::shown},
      {"HEIF grid 10240×9728, no thumbnail", grid({.columns = 20, .rows = 19}), "attachment_thumbnail", Expect::either},
      {"HEIF with 19,000 items", grid({.extra_items = 19'000}), "attachment_thumbnail", Expect::refused, items},
      {"the same, read whole", grid({.extra_items = 19'000}), "read_attachment", Expect::refused, items},
      {"PNG 20000²", png, "attachment_thumbnail", Expect::refused, too_large},
      {"the same, read whole", png, "read_attachment", Expect::refused, too_large},
      {"CMYK JPEG 9000²", jpeg(9000, 9000, {.components = 4, .adobe = true}), "attachment_thumbnail", Expect::shown},
      {"the same, read whole", jpeg(9000, 9000, {.components = 4, .adobe = true}), "read_attachment", Expect::either},
      {"progressive colour JPEG 11000×9000, 10 scans", jpeg(11000, 9000, {.progressive = true, .scans = 10}),
       "attachment_thumbnail", Expect::either},
      {"JPEG 864² with 50,000 scans", jpeg(864, 864, {.progressive = true, .scans = 50'000}), "attachment_thumbnail",
       Expect::refused, scans},
      {"the same, read whole", jpeg(864, 864, {.progressive = true, .scans = 50'000}), "read_attachment",
       Expect::refused, scans},
      // What a phone writes.
      {"a 12-megapixel iPhone HEIC", iphone, "attachment_thumbnail", Expect::shown},
      {"the same, read whole", iphone, "read_attachment", Expect::shown},
      {"a 48-megapixel JPEG", camera, "attachment_thumbnail", Expect::shown},
      {"the same, read whole", camera, "read_attachment", Expect::shown},
  };

  std::printf("[ table    ] %-46s %-21s %-28s %7s %8s %s\n", "file", "call", "answer", "wall s", "peak MB",
              "handed over");
  for (const auto& hostile : cases) {
    SCOPED_TRACE(std::string(hostile.what) + ", " + hostile.command);
    const fs::path& at = hostile.card ? card : photo;
    plant(at, hostile.bytes());
    const Json args = {{"udid", std::string(udid)}, {"path", at.string()}};
    const auto measured = invoke_measured(sandbox.root(), hostile.command, args);
    const Json& envelope = measured.envelope;

    std::string answer;
    std::string handed = "-";
    if (envelope["ok"] == true) {
      const auto url = envelope["value"].get<std::string>();
      answer = url.substr(0, url.find(';'));
      const auto header = read_picture_header(vlm::testing::data_url_bytes(url));
      handed = std::to_string(header.width) + "×" + std::to_string(header.height) + ", " +
               std::to_string(header.scans) + " scan(s)";
      EXPECT_NE(hostile.expect, Expect::refused) << url.substr(0, 80);
      EXPECT_TRUE(url.starts_with("data:image/jpeg;base64,")) << url.substr(0, 80);
      EXPECT_FALSE(picture_refusal(header)) << "a picture past the bounds reached the page";
      EXPECT_TRUE(cheap_to_show_as_stored(header)) << "a picture costly to decode reached the page";
      if (hostile.command == "attachment_thumbnail") {
        EXPECT_LE(std::max(header.width, header.height), 2u * thumbnail_side);
      }
    } else {
      const auto error = envelope["error"].get<std::string>();
      answer = error.substr(0, 28);
      if (hostile.expect == Expect::refused) {
        EXPECT_TRUE(error.starts_with(hostile.text)) << error;
      } else {
        EXPECT_EQ(hostile.expect, Expect::either) << error;
        EXPECT_EQ(error, picture_not_shown);
      }
    }
    if (memory_bounded) {
      EXPECT_LT(measured.peak_bytes, peak_bound_bytes);
    }
    std::printf("[ table    ] %-46s %-21s %-28s %7.2f %8.0f %s\n", hostile.what, hostile.command.c_str(),
                answer.c_str(), measured.seconds, static_cast<double>(measured.peak_bytes) / (1 << 20), handed.c_str());
  }
}

}  // namespace
}  // namespace vlm::messages
