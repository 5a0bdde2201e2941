// The PDF text writer read back through poppler: every line's text, size and position on each
// page, page breaks, gaps and wrapping by measured width, the fonts embedded, and the marks drawn
// for what no font has.

#include "export/pdf_text_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "export_test_support.hpp"
#include "pdf_picture.hpp"
#include "pdf_read_back.hpp"

namespace vlm::exporting {
namespace {

using testing::column_pt;
using testing::PdfDocument;
using testing::PdfLine;
using testing::points_of_mm;

constexpr std::string_view title = "Test: Document";
constexpr std::string_view header = "Header of every page";

// What one line should be; x in points, y in millimetres. An empty text is a blank line: it takes
// its place but shows nothing.
struct Expected {
  std::string text;
  double size;
  double x_pt;
  double y_mm;
};

const double left_pt = points_of_mm(25.4);
Expected header_line() { return {std::string(header), 8, left_pt, 254}; }
Expected footer_line(int page) { return {"Page " + std::to_string(page), 8, points_of_mm(170.5), 15.24}; }
Expected body(std::string text, double y_mm, std::size_t indent = 0) {
  return {std::move(text), 9, left_pt + static_cast<double>(indent) * column_pt, y_mm};
}

std::string text_of_bytes(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::string finish(PdfTextWriter& writer) {
  auto bytes = pdf_writer_finish(std::move(writer));
  if (!bytes) throw std::runtime_error(bytes.error());
  return text_of_bytes(*bytes);
}

PdfDocument finish_and_read(PdfTextWriter& writer) {
  auto document = testing::read_pdf(finish(writer));
  if (!document) throw std::runtime_error(document.error());
  return std::move(*document);
}

// poppler lists the page header first and the footer last, the body lines between in order.
void expect_lines(const std::vector<PdfLine>& actual, const std::vector<Expected>& expected, const std::string& what) {
  std::vector<Expected> shown;
  for (const auto& line : expected) {
    if (!line.text.empty()) shown.push_back(line);
  }
  ASSERT_EQ(actual.size(), shown.size()) << what;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(what + ", line " + std::to_string(i) + ": " + shown[i].text);
    EXPECT_EQ(actual[i].text, shown[i].text);
    EXPECT_NEAR(actual[i].size, shown[i].size, 0.01);
    EXPECT_NEAR(actual[i].x, shown[i].x_pt, 0.01);
    EXPECT_NEAR(actual[i].y, points_of_mm(shown[i].y_mm), 0.01);
  }
}

std::vector<Expected> page_of(int number, std::vector<Expected> lines) {
  std::vector<Expected> texts = {header_line()};
  texts.insert(texts.end(), lines.begin(), lines.end());
  texts.push_back(footer_line(number));
  return texts;
}

std::vector<Expected> lines_from_top(const std::vector<std::string>& lines, std::size_t indent = 0) {
  std::vector<Expected> texts;
  for (std::size_t i = 0; i < lines.size(); ++i) texts.push_back(body(lines[i], 245.2 - 4.4 * double(i), indent));
  return texts;
}

TEST(PdfTextWriter, PagesLinesGapsAndWrapping) {
  struct Case {
    std::string name;
    std::function<void(PdfTextWriter&)> write;
    std::vector<std::vector<Expected>> pages;
  };
  std::vector<Expected> forty_nine;
  for (int i = 0; i < 49; ++i) forty_nine.push_back(body("line " + std::to_string(i), 245.2 - 4.4 * i));
  const std::string long_word(200, 'w');

  const Case cases[] = {
      {"a fresh writer", [](PdfTextWriter&) {}, {page_of(1, {})}},
      {"fifty lines",
       [](PdfTextWriter& writer) {
         for (int i = 0; i < 50; ++i) pdf_writer_line(writer, "line " + std::to_string(i));
       },
       {page_of(1, forty_nine), page_of(2, {body("line 49", 245.2)})}},
      {"a line may end at 29.8 mm",
       [](PdfTextWriter& writer) {
         writer.vertical_cursor = 29.8F;
         pdf_writer_line(writer, "lowest");
       },
       {page_of(1, {body("lowest", 29.8)})}},
      {"a gap below 29.8 mm opens no page, the next line does",
       [](PdfTextWriter& writer) {
         pdf_writer_line(writer, "first");
         writer.vertical_cursor = 29.7F;
         EXPECT_EQ(writer.page_count(), 1u);
         pdf_writer_line(writer, "second");
       },
       {page_of(1, {body("first", 245.2)}), page_of(2, {body("second", 245.2)})}},
      {"gaps lower the next line",
       [](PdfTextWriter& writer) {
         pdf_writer_line(writer, "a");
         writer.vertical_cursor -= pdf_layout::block_gap_mm;
         pdf_writer_line(writer, "b");
       },
       {page_of(1, {body("a", 245.2), body("b", 245.2 - 4.4 - 2.64)})}},
      {"wrap of an empty text is one blank line",
       [](PdfTextWriter& writer) {
         pdf_writer_wrap(writer, "", 0);
         pdf_writer_line(writer, "after");
       },
       {page_of(1, lines_from_top({"", "after"}))}},
      {"wrap of a, two line feeds and b",
       [](PdfTextWriter& writer) { pdf_writer_wrap(writer, "a\n\nb", 0); },
       {page_of(1, lines_from_top({"a", "", "b"}))}},
      {"wrap of a, CR LF and b drops the carriage return",
       [](PdfTextWriter& writer) { pdf_writer_wrap(writer, "a\r\nb", 0); },
       {page_of(1, lines_from_top({"a", "b"}))}},
      {"a 200-character word at indent 2 fills 84 columns a line",
       [&](PdfTextWriter& writer) { pdf_writer_wrap(writer, long_word, 2); },
       {page_of(1, lines_from_top({std::string(84, 'w'), std::string(84, 'w'), std::string(32, 'w')}, 2))}},
      {"words wrap at the last space that fits; leading spaces are dropped",
       [](PdfTextWriter& writer) {
         pdf_writer_wrap(writer, std::string(80, 'a') + " bbbbb cc", 0);
         pdf_writer_wrap(writer, "   z", 4);
       },
       {page_of(1, {body(std::string(80, 'a') + " bbbbb", 245.2), body("cc", 240.8), body("z", 236.4, 4)})}},
      {"a wrap that crosses a page keeps its lines in order",
       [](PdfTextWriter& writer) {
         writer.vertical_cursor = 34.0F;
         pdf_writer_wrap(writer, "one\ntwo\nthree", 2);
       },
       {page_of(1, {body("one", 34.0, 2)}), page_of(2, lines_from_top({"two", "three"}, 2))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer = pdf_writer_new(title, header);
    ASSERT_TRUE(writer) << writer.error();
    c.write(*writer);
    const PdfDocument document = finish_and_read(*writer);
    EXPECT_EQ(document.title, title);
    ASSERT_EQ(document.pages.size(), c.pages.size());
    for (std::size_t page = 0; page < c.pages.size(); ++page) {
      EXPECT_EQ(document.pages[page].width, 612);
      EXPECT_EQ(document.pages[page].height, 792);
      expect_lines(document.pages[page].lines, c.pages[page], "page " + std::to_string(page + 1));
    }
  }
}

// Widths are measured, not counted: ideographs take two columns, and a paragraph written right to
// left ends at the right edge of the text column. A line the documents compose (a head with a
// Hebrew name) still reads left to right.
TEST(PdfTextWriter, WrapsByMeasuredWidthAndAlignsRightToLeft) {
  std::string ideographs;
  for (int i = 0; i < 60; ++i) ideographs += "\u6F22\u5B57";
  auto writer = pdf_writer_new(title, header);
  ASSERT_TRUE(writer);
  pdf_writer_wrap(*writer, ideographs, 2);
  pdf_writer_wrap(*writer, "\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD", 2);
  pdf_writer_wrap(*writer, "Zo\u00EB caf\u00E9", 2);
  pdf_writer_line(*writer, "[2024-01-05 09:21] \u05D9\u05D5\u05E1\u05D9:", Weight::bold);
  const PdfDocument document = finish_and_read(*writer);
  const auto& lines = document.pages.at(0).lines;
  ASSERT_EQ(lines.size(), 2u + 6u);
  const double indent_x = left_pt + 2 * column_pt;
  const double right_edge = left_pt + 86 * column_pt;
  // 120 ideographs of one em each: 50 fit in the 84 columns (455 pt), then 50 and 20.
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_NEAR(lines[i].x, indent_x, 0.01);
    EXPECT_LE(lines[i].right, right_edge + 0.01);
  }
  std::string joined;
  for (std::size_t i = 1; i <= 3; ++i) joined += lines[i].text;
  EXPECT_EQ(joined, ideographs);
  EXPECT_EQ(lines[1].text.size(), 50u * 3);
  EXPECT_EQ(lines[3].text.size(), 20u * 3);

  EXPECT_NEAR(lines[4].right, right_edge, 0.5) << lines[4].text;
  EXPECT_GT(lines[4].x, indent_x + 40 * column_pt);
  EXPECT_NEAR(lines[5].x, indent_x, 0.01);
  EXPECT_EQ(lines[5].text, "Zo\u00EB caf\u00E9");
  EXPECT_TRUE(lines[6].text.starts_with("[2024-01-05 09:21] ")) << lines[6].text;
  EXPECT_NEAR(lines[6].x, left_pt, 0.01);
}

TEST(PdfTextWriter, PrintableUtf8) {
  struct Case {
    std::string utf8;
    std::string printable;
  };
  const Case cases[] = {
      // kept as they are: every script, emoji, the no-break space
      {"caf\u00E9 \u20AC5 a\u00B7b", "caf\u00E9 \u20AC5 a\u00B7b"},
      {"\u041F\u0440\u0438 \u4E2D\u6587 \U0001F600 \u05E9", "\u041F\u0440\u0438 \u4E2D\u6587 \U0001F600 \u05E9"},
      {"no\u00A0break", "no\u00A0break"},
      // control characters are left out, C1 ones too
      {"a\tb\rc\x01\n\x7F", "abc"},
      {"x\u0085y", "xy"},
      // each ill-formed byte is one replacement character
      {"bad \xC3 byte \xFF", "bad \uFFFD byte \uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x9F\x98", "\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_utf8(c.utf8), c.printable) << c.utf8;
}

TEST(PdfTextWriter, PopplerSeesEmbeddedFontsAndTheText) {
  testing::TempDir dir;
  auto writer = pdf_writer_new("Velmarinth: Message Transcript", "Header \u00B7 caf\u00E9");
  ASSERT_TRUE(writer);
  pdf_writer_line(*writer, "Bold (head) \\ line", Weight::bold);
  pdf_writer_wrap(*writer, "price 5\u20AC \u201Cquoted\u201D \U0001F600 \u041F\u0440\u0438\u0432\u0435\u0442", 2);
  const std::filesystem::path file = dir.path() / "out.pdf";
  testing::write_file(file, finish(*writer));

  // Every font is embedded as a subset; none is a built-in one taken from the reader.
  const std::string fonts = testing::run_poppler({"pdffonts", file.string()});
  EXPECT_NE(fonts.find("+DejaVuSansMono-Bold "), std::string::npos) << fonts;
  EXPECT_NE(fonts.find("+DejaVuSansMono "), std::string::npos) << fonts;
  std::istringstream rows(fonts);
  std::string row;
  std::getline(rows, row);
  std::getline(rows, row);
  while (std::getline(rows, row)) EXPECT_NE(row.find(" yes yes yes "), std::string::npos) << row;

  const std::string text = testing::run_poppler({"pdftotext", "-layout", file.string(), "-"});
  EXPECT_NE(text.find("Header \u00B7 caf\u00E9"), std::string::npos) << text;
  EXPECT_NE(text.find("Bold (head) \\ line"), std::string::npos) << text;
  EXPECT_NE(text.find("price 5\u20AC \u201Cquoted\u201D \U0001F600 \u041F\u0440\u0438\u0432\u0435\u0442"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Page 1"), std::string::npos) << text;
  const std::string info = testing::run_poppler({"pdfinfo", file.string()});
  EXPECT_NE(info.find("Velmarinth: Message Transcript"), std::string::npos) << info;
  EXPECT_NE(info.find("612 x 792 pts (letter)"), std::string::npos) << info;
}

// Scripts beyond Latin, CJK, Hebrew and Arabic come from the Noto faces fontconfig finds: each is
// drawn from an embedded font of its own script and read back as the same text.
TEST(PdfTextWriter, EveryLivingScriptIsTextInAFontOfItsOwn) {
  struct Script {
    std::string_view name;
    std::string_view text;
  };
  const Script scripts[] = {
      // pdftotext splits a tone mark stacked on a vowel sign from its letter: none here.
      {"Thai", "\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35\u0E04\u0E23\u0E31\u0E1A"},
      {"Devanagari", "\u0928\u092E\u0938\u094D\u0924\u0947 \u0926\u0941\u0928\u093F\u092F\u093E"},
      {"Bengali", "\u09A8\u09AE\u09B8\u09CD\u0995\u09BE\u09B0"},
      {"Tamil", "\u0BB5\u0BA3\u0B95\u0BCD\u0B95\u0BAE\u0BCD"},
  };
  testing::TempDir dir;
  auto writer = pdf_writer_new(title, header);
  ASSERT_TRUE(writer);
  for (const auto& script : scripts) pdf_writer_wrap(*writer, std::string(script.text) + " 2024", 2);
  const std::filesystem::path file = dir.path() / "scripts.pdf";
  testing::write_file(file, finish(*writer));

  const std::string fonts = testing::run_poppler({"pdffonts", file.string()});
  const std::string text = testing::run_poppler({"pdftotext", file.string(), "-"});
  for (const auto& script : scripts) {
    SCOPED_TRACE(std::string(script.name));
    EXPECT_NE(fonts.find(std::string(script.name)), std::string::npos) << fonts << "is fonts-noto-core installed?";
    EXPECT_NE(text.find(std::string(script.text) + " 2024"), std::string::npos) << text;
  }
}

// A flag is two regional indicators that only the colour emoji font draws as one picture; a
// monochrome symbol font would draw two boxed letters. Other emoji of other lines stay text.
TEST(PdfTextWriter, AFlagIsOnePictureFromTheColourFont) {
  testing::TempDir dir;
  auto writer = pdf_writer_new(title, header);
  ASSERT_TRUE(writer);
  pdf_writer_line(*writer, "Tokyo \U0001F1EF\U0001F1F5 Berlin \U0001F1E9\U0001F1EA", Weight::regular);
  pdf_writer_wrap(*writer, "Smile \U0001F600 too", 2);
  const std::filesystem::path file = dir.path() / "flags.pdf";
  testing::write_file(file, finish(*writer));

  std::istringstream listed(testing::run_poppler({"pdfimages", "-list", file.string()}));
  std::string row;
  int pictures = 0;
  while (std::getline(listed, row)) {
    std::istringstream fields(row);
    std::string page, number, type;
    if (fields >> page >> number >> type && type == "image") ++pictures;
  }
  EXPECT_EQ(pictures, 2) << "one picture per flag";
  const std::string text = testing::run_poppler({"pdftotext", file.string(), "-"});
  EXPECT_EQ(text.find("\U0001F1EF"), std::string::npos) << "the indicators were drawn as letters: " << text;
  EXPECT_NE(text.find("Tokyo"), std::string::npos) << text;
  EXPECT_NE(text.find("Smile \U0001F600 too"), std::string::npos) << text;
}

// The manifest hashes the documents, so the same export must give the same bytes, whatever the
// clock says.
TEST(PdfTextWriter, TheSameLinesGiveTheSameBytes) {
  const auto write = [] {
    auto writer = pdf_writer_new(title, header);
    if (!writer) throw std::runtime_error(writer.error());
    pdf_writer_line(*writer, "\u65E5\u672C \U0001F600 \u0645\u0631\u062D\u0628\u0627", Weight::bold);
    pdf_writer_wrap(*writer, std::string(300, 'x'), 2);
    return finish(*writer);
  };
  const std::string first = write();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(write(), first);
}

// A character that no font has leaves a mark where it stands, a line of it alone included.
TEST(PdfTextWriter, WhatNoFontHasIsDrawnAsAMark) {
  testing::TempDir dir;
  const auto ink_of = [&](std::string_view line, const std::string& name) {
    auto writer = pdf_writer_new(title, header);
    if (!writer) throw std::runtime_error(writer.error());
    pdf_writer_line(*writer, line);
    const std::filesystem::path file = dir.path() / (name + ".pdf");
    testing::write_file(file, finish(*writer));
    // The first body line's band, 100 dots an inch.
    return testing::render_gray(file, 100, {0, 115, 850, 25}).ink();
  };
  EXPECT_EQ(ink_of("", "empty"), 0u);
  EXPECT_GT(ink_of("\U000F0000", "private"), 20u);
  EXPECT_GT(ink_of("\u0378", "unassigned"), 20u);
}

}  // namespace
}  // namespace vlm::exporting
