// Pictures that another local user planted in a backup on a shared storage location, or that the
// author of a hostile backup wrote: a sparse gigabyte typed as a photo, and a small JPEG that
// declares a picture of billions of pixels. Through the real dispatcher in vlm-invoke, each call
// answers with a clear sentence, the process stays small (its peak resident size, as the kernel
// counted it), and the commands after it answer too.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "messages/attachments.hpp"
#include "messages/heif_jpeg.hpp"
#include "messages/message_list.hpp"
#include "messages_test_support.hpp"
#include "support/invoke_session.hpp"
#include "util/json.hpp"

namespace vlm::messages {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::string_view photo_name = "~/Library/SMS/Attachments/p1/01/AT9/IMG_0009.JPG";
constexpr std::uintmax_t gigabyte = std::uintmax_t{1} << 30;
// vlm-invoke itself, under the sanitizers too, stays far below; reading the planted file would not.
constexpr long peak_bound_kib = 512 * 1024;
constexpr int hostile_calls = 3;

const std::string too_large =
    "This attachment is too large to show here (1.0 GB; files up to 32 MB are shown). Save it to open it.";

std::string request(const std::string& command, const Json& args, int id) {
  Json line = Json::object();
  line["id"] = id;
  line["cmd"] = command;
  line["args"] = args;
  return util::to_compact_json(line) + "\n";
}

void write_bytes(const fs::path& at, const Bytes& bytes) {
  vlm::testing::write_file(at, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A real 16 by 16 JPEG whose frame header then claims `width` by `height`: libjpeg reads the
// header as it is, and only a decode would find the data short.
Bytes declaring(std::uint16_t width, std::uint16_t height) {
  const std::vector<std::uint8_t> grey(16 * 16 * 3, 128);
  auto jpeg = rgb_to_jpeg(grey.data(), 16 * 3, 16, 16, 80);
  if (!jpeg) throw std::runtime_error(jpeg.error());
  for (std::size_t i = 2; i + 8 < jpeg->size();) {
    const std::size_t length = static_cast<std::size_t>((*jpeg)[i + 2]) << 8 | (*jpeg)[i + 3];
    if ((*jpeg)[i + 1] == 0xC0) {
      (*jpeg)[i + 5] = static_cast<std::uint8_t>(height >> 8);
      (*jpeg)[i + 6] = static_cast<std::uint8_t>(height);
      (*jpeg)[i + 7] = static_cast<std::uint8_t>(width >> 8);
      (*jpeg)[i + 8] = static_cast<std::uint8_t>(width);
      return *jpeg;
    }
    i += 2 + length;
  }
  throw std::runtime_error("no frame header");
}

// A file of `size` bytes that begins with `head` and holds no data after it (a few KiB on disk).
std::function<void(const fs::path&)> sparse(Bytes head, std::uintmax_t size) {
  return [head = std::move(head), size](const fs::path& at) {
    write_bytes(at, head);
    fs::resize_file(at, size);
  };
}

Bytes heic_head() {
  Bytes bytes = {0x00, 0x00, 0x00, 0x18};
  for (const char c : std::string_view("ftypheic\0\0\0\0mif1heic", 20)) bytes.push_back(static_cast<std::uint8_t>(c));
  return bytes;
}

struct PlantedCase {
  const char* what;
  std::function<void(const fs::path&)> plant;
  std::string command;
  // The whole error; empty: the call succeeds with a data URL of this beginning.
  std::string error;
  std::string answer_prefix = {};
};

class PlantedPictures : public ::testing::Test {
 protected:
  // The stored file of the photo, as list_messages names it.
  fs::path photo_path(const fs::path& dir) {
    const auto backup = open_phone_backup(dir);
    auto list = load_messages(backup, group_chat);
    if (!list) throw std::runtime_error(list.error());
    for (const auto& message : *list) {
      for (const auto& attachment : message.attachments) {
        if (attachment.filename == photo_name && attachment.path) return *attachment.path;
      }
    }
    throw std::runtime_error("the photo has no path");
  }

  // Runs the lines in one vlm-invoke; the answers by id, and the largest resident size (KiB) any
  // child of this test reached, which is this one's: no other child is larger.
  std::pair<std::map<int, Json>, long> run(const std::string& input) {
    const auto run = vlm::testing::invoke_lines(VLM_INVOKE, sandbox.root(), input, {.timeout = 120s});
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    if (!run) {
      ADD_FAILURE() << "vlm-invoke did not finish: " << run.error().message;
      return {};
    }
    EXPECT_TRUE(run->exit.exit_code.has_value()) << "vlm-invoke ended by signal " << run->exit.signal;
    std::map<int, Json> answers;
    for (const auto& answer : run->answers) {
      if (answer.contains("ok") && answer.contains("id")) answers[answer["id"].get<int>()] = answer;
    }
    return {answers, usage.ru_maxrss};
  }

  Sandbox sandbox;
};

TEST_F(PlantedPictures, AreRefusedWithASentenceAndNeverReadWhole) {
  const std::vector<PlantedCase> cases = {
      {"a sparse gigabyte typed as a JPEG", sparse(declaring(4032, 3024), gigabyte), "read_attachment", too_large},
      {"the same, drawn in a bubble", sparse(declaring(4032, 3024), gigabyte), "attachment_thumbnail", too_large},
      {"a sparse gigabyte typed as a HEIC photo", sparse(heic_head(), gigabyte), "attachment_thumbnail", too_large},
      {"a byte past the limit", sparse(declaring(16, 16), attachment_size_limit + 1), "read_attachment",
       "This attachment is too large to show here (32.0 MB; files up to 32 MB are shown). Save it to open it."},
      {"a small JPEG that declares 65,000 by 65,000 pixels",
       [](const fs::path& at) { write_bytes(at, declaring(65'000, 65'000)); }, "attachment_thumbnail",
       "This picture is too large to show here (65000 × 65000 pixels; pictures up to 100 megapixels are shown). Save "
       "it to open it."},
      {"one just past the pixel bound", [](const fs::path& at) { write_bytes(at, declaring(10'001, 10'000)); },
       "attachment_thumbnail",
       "This picture is too large to show here (10001 × 10000 pixels; pictures up to 100 megapixels are shown). Save "
       "it to open it."},
      // Small bytes, but the web view would decode what they declare: the viewer is refused too.
      {"the same, read whole", [](const fs::path& at) { write_bytes(at, declaring(65'000, 65'000)); },
       "read_attachment",
       "This picture is too large to show here (65000 × 65000 pixels; pictures up to 100 megapixels are shown). Save "
       "it to open it."},
  };

  auto description = phone_messages(SmsGeneration::ios18);
  fixtures::SmsMessage message;
  message.id = 40;
  message.text = "\ufffc";
  message.date = base_date + 7200;
  message.chats = {group_chat};
  message.attachments = {{std::string(photo_name), "image/jpeg", declaring(16, 16)}};
  description.messages.push_back(message);

  for (const auto& planted : cases) {
    SCOPED_TRACE(planted.what);
    fs::remove_all(sandbox.live_dir(udid));
    const fs::path dir = write_backup_of(sandbox, description);
    const fs::path photo = photo_path(dir);
    planted.plant(photo);
    const auto planted_size = fs::file_size(photo);

    const Json args = {{"udid", std::string(udid)}, {"path", photo.string()}};
    std::string input;
    for (int id = 0; id < hostile_calls; ++id) input += request(planted.command, args, id);
    input += request("list_chats", {{"udid", std::string(udid)}}, 100);
    const auto [answers, peak_kib] = run(input);

    for (int id = 0; id < hostile_calls; ++id) {
      ASSERT_TRUE(answers.contains(id)) << "call " << id << " went unanswered";
      const Json& answer = answers.at(id);
      if (planted.error.empty()) {
        ASSERT_EQ(answer["ok"], true) << answer.dump();
        EXPECT_TRUE(answer["value"].get<std::string>().starts_with(planted.answer_prefix)) << answer.dump();
      } else {
        ASSERT_EQ(answer["ok"], false) << answer.dump();
        EXPECT_EQ(answer["error"], planted.error);
      }
    }
    ASSERT_TRUE(answers.contains(100));
    EXPECT_EQ(answers.at(100)["ok"], true) << answers.at(100).dump();
    EXPECT_LT(peak_kib, peak_bound_kib) << "vlm-invoke peaked at " << peak_kib / 1024 << " MiB";
    EXPECT_EQ(fs::file_size(photo), planted_size) << "the planted file was changed";
  }
}

}  // namespace
}  // namespace vlm::messages
