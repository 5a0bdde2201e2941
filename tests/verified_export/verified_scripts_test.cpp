// The verified export of a conversation written in many scripts, read back from its ZIP: every
// line through pdftotext as it was written, in the transcript and the certificate; a long line of
// ideographs wrapped inside the margin; a mark where no font has the character; and the Arabic
// line drawn joined and right to left, as a picture.

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <re2/re2.h>

#include "export_test_support.hpp"
#include "messages_test_support.hpp"
#include "pdf_picture.hpp"
#include "pdf_read_back.hpp"
#include "support/headless_host.hpp"
#include "verified_export/verified_export.hpp"

namespace vlm::exporting {
namespace {

namespace fs = std::filesystem;
using messages::testing::Sandbox;
using messages::testing::udid;
using testing::GrayPicture;
using vlm::exporting::testing::zip_entries;

const std::string device_name = "\u042E\u043B\u0438\u043D iPhone";                                 // Юлин iPhone
const std::string contact_name = "\u0410\u043D\u044F \u041F\u0435\u0442\u0440\u043E\u0432\u0430";  // Аня Петрова
const std::string arabic = "\u0645\u0631\u062D\u0628\u0627 \u0643\u064A\u0641 \u062D\u0627\u0644\u0643";
const std::string no_font_has = "\U000F0000";  // a private use character of plane 15

// The letters of the Arabic line with a zero-width non-joiner after each: the same letters, each
// in the form it has alone.
std::string isolated(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = (static_cast<unsigned char>(text[i]) & 0xE0) == 0xC0 ? 2 : 1;
    out.append(text.substr(i, length));
    if (length == 2) out += "\u200C";
    i += length;
  }
  return out;
}

std::string long_ideographs() {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "\u4ECA\u65E5\u306F\u3044\u3044\u5929\u6C17";
  return text;
}

struct Row {
  std::string name;
  std::string text;
};

// One message each, in this order.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"Japanese", "\u660E\u65E5\u306E\u4F1A\u8B70\u306F10\u6642\u304B\u3089\u3067\u3059"},
      {"Chinese", "\u597D\u7684\uFF0C\u6211\u4EEC\u660E\u5929\u89C1\uFF01"},
      {"Korean", "\uC548\uB155\uD558\uC138\uC694"},
      {"Cyrillic", "\u041F\u0440\u0438\u0432\u0435\u0442, \u043A\u0430\u043A \u0434\u0435\u043B\u0430?"},
      {"Greek", "\u039A\u03B1\u03BB\u03B7\u03BC\u03AD\u03C1\u03B1, \u03C4\u03B9 \u03BA\u03AC\u03BD\u03B5\u03B9\u03C2;"},
      {"Hebrew", "\u05E9\u05DC\u05D5\u05DD \u05DE\u05D4 \u05E9\u05DC\u05D5\u05DE\u05DA"},
      {"Arabic", arabic},
      {"accented Latin", "Zo\u00EB, \u00C5ngstr\u00F6m, fa\u00E7ade, se\u00F1or, \u0141\u00F3d\u017A, \u0159\u00EDjen"},
      {"emoji", "See you \U0001F600\U0001F44D tomorrow \u2764\uFE0F"},
      {"right to left inside Latin", "Meet me at \u05E9\u05DC\u05D5\u05DD \u05E2\u05DC\u05D9\u05DB\u05DD tomorrow"},
      {"a character no font has", "Missing " + no_font_has + " mark"},
      {"a long line of ideographs", long_ideographs()},
      {"the Arabic letters apart", isolated(arabic)},
  };
  return table;
}

// What pdftotext gives, without the embedding marks it puts around right-to-left runs, without
// white space, which it places by its own measure of the gaps between words, and without the
// joiners and the emoji presentation selector, which shape glyphs but are no glyphs of their own.
std::string comparable(std::string_view text) {
  static const re2::RE2 marks("\u202A|\u202B|\u202C|\u202D|\u202E|\u200C|\uFE0F|\\s");
  std::string kept(text);
  re2::RE2::GlobalReplace(&kept, marks, "");
  return kept;
}

class VerifiedScripts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared = new Shared;
    fixtures::SmsDbDescription sms;
    sms.generation = fixtures::SmsGeneration::ios18;
    sms.chats = {{1, "", fixtures::one_to_one_chat_style, std::nullopt, "iMessage", {"+15551230001"}}};
    std::int64_t id = 0;
    for (const auto& row : rows()) {
      fixtures::SmsMessage message;
      message.id = ++id;
      message.text = row.text;
      message.handle = "+15551230001";
      message.date = 700'000'000 + id * 60;
      message.chats = {1};
      sms.messages.push_back(std::move(message));
    }
    auto builder = messages::testing::phone_builder();
    fixtures::DeviceInfo device;
    device.udid = std::string(udid);
    device.device_name = device_name;
    builder.device(device);
    if (auto added = fixtures::add_messages(builder, sms); !added) throw std::runtime_error(added.error());
    messages::testing::write_live_backup(shared->sandbox, builder);

    VerifiedExportOptions options;
    options.authority.url = "http://127.0.0.1:9/tsr";
    options.authority.time_limit = std::chrono::milliseconds(2000);
    const fs::path dest = shared->sandbox.root() / "scripts.zip";
    auto result = create_verified_export(shared->app.handle, udid, 1, contact_name, dest.string(), options);
    if (!result) throw std::runtime_error(result.error());
    for (auto& [name, data] : zip_entries(dest)) {
      if (name == "transcript.pdf" || name == "certificate.pdf") {
        testing::write_file(shared->sandbox.root() / name, data);
      }
    }
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }

  static fs::path file(std::string_view name) { return shared->sandbox.root() / std::string(name); }
  static std::string text_of(std::string_view name) {
    return testing::run_poppler({"pdftotext", file(name).string(), "-"});
  }
  static testing::PdfDocument document_of(std::string_view name) {
    auto document = testing::read_pdf(testing::read_text(file(name)));
    if (!document) throw std::runtime_error(document.error());
    return std::move(*document);
  }

  struct Shared {
    Sandbox sandbox;
    vlm::testing::HeadlessApp app = vlm::testing::HeadlessApp::create();
  };
  static Shared* shared;
};

VerifiedScripts::Shared* VerifiedScripts::shared = nullptr;

TEST_F(VerifiedScripts, EveryLineReadsBackAsWritten) {
  const std::string transcript = comparable(text_of("transcript.pdf"));
  for (const auto& row : rows()) {
    if (row.name == "a character no font has") continue;
    EXPECT_NE(transcript.find(comparable(row.text)), std::string::npos) << row.name << "\n" << transcript;
  }
  // The device and the contact in the page header and the header block, and on the certificate.
  const auto document = document_of("transcript.pdf");
  const auto& lines = document.pages.at(0).lines;
  const auto has_line = [](const std::vector<testing::PdfLine>& lines, const std::string& text) {
    return std::ranges::any_of(lines, [&](const auto& line) { return line.text == text; });
  };
  EXPECT_TRUE(has_line(lines, "Velmarinth transcript: " + device_name + " \u00B7 " + contact_name + " (+15551230001)"));
  EXPECT_TRUE(has_line(lines, "Device: " + device_name));
  EXPECT_TRUE(has_line(lines, "Conversation: " + contact_name + " (+15551230001)"));
  const auto certificate = document_of("certificate.pdf");
  EXPECT_TRUE(has_line(certificate.pages.at(0).lines, "Device: " + device_name + " (iPhone14,2)"));
  EXPECT_TRUE(has_line(certificate.pages.at(0).lines, "Conversation: " + contact_name + " (+15551230001)"));
}

// The character is not dropped: its neighbours stay, and between them its code point is drawn in a
// box (whose digits poppler reads as two small lines of their own).
TEST_F(VerifiedScripts, ACharacterNoFontHasLeavesItsCodePoint) {
  const std::string transcript = comparable(text_of("transcript.pdf"));
  const std::size_t at = transcript.find("Missing");
  ASSERT_NE(at, std::string::npos) << transcript;
  const std::size_t start = transcript.rfind(':', at);
  const std::string block = transcript.substr(start + 1, transcript.find('[', at) - start - 1);
  EXPECT_NE(block.find("Missing"), std::string::npos) << block;
  EXPECT_NE(block.find("mark"), std::string::npos) << block;
  EXPECT_NE(block.find("0F0"), std::string::npos) << block;
  EXPECT_NE(block.find("000"), std::string::npos) << block;
}

TEST_F(VerifiedScripts, ALongLineOfIdeographsWrapsInsideTheMargin) {
  const auto document = document_of("transcript.pdf");
  const double right_edge = testing::points_of_mm(25.4) + 86 * testing::column_pt;
  const std::string ideographs = long_ideographs();
  std::string joined;
  std::size_t wrapped_lines = 0;
  for (const auto& page : document.pages) {
    for (const auto& line : page.lines) {
      if (line.text.empty() || ideographs.find(line.text) == std::string::npos) continue;
      ++wrapped_lines;
      joined += line.text;
      EXPECT_LE(line.right, right_edge + 0.01) << line.text;
      EXPECT_NEAR(line.x, testing::points_of_mm(25.4) + 2 * testing::column_pt, 0.01);
    }
  }
  // 210 ideographs of one em: 50 to a line of 84 columns.
  EXPECT_EQ(wrapped_lines, 5u);
  EXPECT_EQ(joined, ideographs);
}

// Where poppler puts a word: its box in points from the top left corner.
struct WordBox {
  std::string text;
  double left, top, right, bottom;
};

std::vector<WordBox> word_boxes(const fs::path& pdf) {
  const std::string xhtml = testing::run_poppler({"pdftotext", "-bbox", pdf.string(), "-"});
  static const re2::RE2 word(
      "<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)</word>");
  std::vector<WordBox> boxes;
  re2::StringPiece rest(xhtml);
  std::string left, top, right, bottom, text;
  while (re2::RE2::FindAndConsume(&rest, word, &left, &top, &right, &bottom, &text)) {
    boxes.push_back({text, std::stod(left), std::stod(top), std::stod(right), std::stod(bottom)});
  }
  return boxes;
}

// The boxes of one line, poppler's words being single letters in Arabic.
std::vector<WordBox> line_of(const std::vector<WordBox>& boxes, double top) {
  std::vector<WordBox> line;
  for (const auto& box : boxes) {
    if (std::abs(box.top - top) < 1) line.push_back(box);
  }
  return line;
}

GrayPicture picture_of(const fs::path& pdf, const std::vector<WordBox>& line, int dpi) {
  double left = line.front().left, right = line.front().right, top = line.front().top, bottom = line.front().bottom;
  for (const auto& box : line) {
    left = std::min(left, box.left);
    right = std::max(right, box.right);
    top = std::min(top, box.top);
    bottom = std::max(bottom, box.bottom);
  }
  const auto pixel = [dpi](double points) { return static_cast<int>(points * dpi / 72); };
  return testing::render_gray(pdf, dpi,
                              {pixel(left - 2), pixel(top - 2), pixel(right - left + 4), pixel(bottom - top + 4)});
}

// Joined letters touch: the line has far fewer separate pieces of ink than the same letters drawn
// apart (a zero-width non-joiner after each). Right to left: read from the right edge leftwards the
// letters come in the order written, and the line ends at the right margin.
TEST_F(VerifiedScripts, TheArabicLineIsJoinedAndRightToLeft) {
  const auto boxes = word_boxes(file("transcript.pdf"));
  std::vector<double> tops;
  for (const auto& box : boxes) {
    if (box.text == "\u0645" && std::ranges::find(tops, box.top) == tops.end()) tops.push_back(box.top);
  }
  // The joined line, then the one with the letters apart.
  ASSERT_EQ(tops.size(), 2u);
  std::vector<WordBox> joined = line_of(boxes, tops[0]);
  std::ranges::sort(joined, [](const WordBox& a, const WordBox& b) { return a.left > b.left; });
  std::string right_to_left;
  for (const auto& box : joined) right_to_left += box.text;
  EXPECT_EQ(right_to_left, comparable(arabic));
  EXPECT_NEAR(joined.front().right, testing::points_of_mm(25.4) + 86 * testing::column_pt, 0.5);

  constexpr int dpi = 300;
  const auto together = picture_of(file("transcript.pdf"), joined, dpi);
  const auto apart = picture_of(file("transcript.pdf"), line_of(boxes, tops[1]), dpi);
  // 12 letters and 4 dots drawn alone are 16 pieces; joined, the 3 words are 5 runs of letters
  // (alef and reh join nothing after them), the same 4 dots and the stroke of the initial kaf.
  EXPECT_EQ(apart.pieces(), 16u);
  EXPECT_LE(together.pieces(), 10u) << together.pieces() << " joined, " << apart.pieces() << " apart";
}

}  // namespace
}  // namespace vlm::exporting
