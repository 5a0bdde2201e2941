// The PDF text writer read back: every text object's font, size, position and bytes on each page,
// page breaks, gaps, wrapping and the WinAnsi encoding; poppler confirms fonts and text.

#include "export/pdf_text_writer.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "export_test_support.hpp"
#include "pdf_read_back.hpp"

namespace vlm::exporting {
namespace {

using testing::PdfDocument;
using testing::PdfText;
using testing::points_of_mm;

constexpr std::string_view title = "Test: Document";
constexpr std::string_view header = "Header of every page";

// What one body or margin text should be; y in millimetres.
struct Expected {
  std::string font;
  double size;
  double x_mm;
  double y_mm;
  std::string bytes;
};

Expected header_text() { return {"Courier", 8, 25.4, 254, std::string(header)}; }
Expected footer_text(int page) { return {"Courier", 8, 170.5, 15.24, "Page " + std::to_string(page)}; }
Expected body(std::string bytes, double y_mm, std::string font = "Courier") {
  return {std::move(font), 9, 25.4, y_mm, std::move(bytes)};
}

std::string text_of_bytes(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

PdfDocument finish_and_read(PdfTextWriter& writer) {
  auto bytes = pdf_writer_finish(std::move(writer));
  if (!bytes) throw std::runtime_error(bytes.error());
  auto document = testing::read_pdf(text_of_bytes(*bytes));
  if (!document) throw std::runtime_error(document.error());
  return std::move(*document);
}

void expect_texts(const std::vector<PdfText>& actual, const std::vector<Expected>& expected, const std::string& what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(what + ", text " + std::to_string(i));
    EXPECT_EQ(actual[i].font, expected[i].font);
    EXPECT_NEAR(actual[i].size, expected[i].size, 1e-6);
    EXPECT_NEAR(actual[i].x, points_of_mm(expected[i].x_mm), 0.01);
    EXPECT_NEAR(actual[i].y, points_of_mm(expected[i].y_mm), 0.01);
    EXPECT_EQ(actual[i].bytes, expected[i].bytes);
  }
}

// Page by page: the header and footer first, then the body lines.
std::vector<Expected> page_of(int number, std::vector<Expected> lines) {
  std::vector<Expected> texts = {header_text(), footer_text(number)};
  texts.insert(texts.end(), lines.begin(), lines.end());
  return texts;
}

std::vector<Expected> lines_from_top(const std::vector<std::string>& lines) {
  std::vector<Expected> texts;
  for (std::size_t i = 0; i < lines.size(); ++i) texts.push_back(body(lines[i], 245.2 - 4.4 * double(i)));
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
      {"bold and regular",
       [](PdfTextWriter& writer) {
         pdf_writer_line(writer, "bold", Weight::bold);
         pdf_writer_line(writer, "plain");
       },
       {page_of(1, {body("bold", 245.2, "Courier-Bold"), body("plain", 240.8)})}},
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
      {"a 200-character word at indent 2",
       [&](PdfTextWriter& writer) { pdf_writer_wrap(writer, long_word, 2); },
       {page_of(1, lines_from_top(
                       {"  " + std::string(84, 'w'), "  " + std::string(84, 'w'), "  " + std::string(32, 'w')}))}},
      {"double spaces kept, leading spaces dropped",
       [](PdfTextWriter& writer) {
         pdf_writer_wrap(writer, "x  y", 0);
         pdf_writer_wrap(writer, "   z", 0);
       },
       {page_of(1, lines_from_top({"x  y", "z"}))}},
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
      EXPECT_EQ(document.pages[page].media_box, (std::vector<double>{0, 0, 612, 792}));
      expect_texts(document.pages[page].texts, c.pages[page], "page " + std::to_string(page + 1));
    }
  }
}

TEST(PdfTextWriter, WrapRules) {
  struct Case {
    std::u32string text;
    std::size_t width;
    std::vector<std::u32string> lines;
  };
  const Case cases[] = {
      {U"", 10, {U""}},
      {U"ends with a line feed\n", 86, {U"ends with a line feed", U""}},
      {U"aaa bbb ccc", 7, {U"aaa bbb", U"ccc"}},
      // a word of exactly the width fits on its own line
      {U"aa bbbbbbb c", 7, {U"aa", U"bbbbbbb", U"c"}},
      // a break inside a run of spaces swallows it; trailing spaces stay
      {U"aaaa   bbbb  ", 5, {U"aaaa ", U"bbbb ", U""}},
      {U"aaaaaaa", 7, {U"aaaaaaa"}},
      {U"x aaaaaaaaaaaaaaa y", 7, {U"x", U"aaaaaaa", U"aaaaaaa", U"a y"}},
      // characters count, not bytes: five accented letters fill a width of five
      {U"\u00E9\u00E9\u00E9\u00E9\u00E9 x", 5, {U"\u00E9\u00E9\u00E9\u00E9\u00E9", U"x"}},
      {U"a\rb", 86, {U"a\rb"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrap_lines(c.text, c.width), c.lines) << "width " << c.width << ", " << c.text.size() << " characters";
  }
}

TEST(PdfTextWriter, WinAnsiEncodingLeavesOutWhatItLacks) {
  struct Case {
    std::string utf8;
    std::string bytes;
  };
  const Case cases[] = {
      {"caf\u00E9", "caf\xE9"},
      {"\u20AC5",
       "\x80"
       "5"},
      {"a\u00B7b",
       "a\xB7"
       "b"},
      {"\u2018q\u2019 \u201Cq\u201D", "\x91q\x92 \x93q\x94"},
      {"\u2026\u2013\u2014\u2122\u0160\u0178\u00FF\u00A1", "\x85\x96\x97\x99\x8A\x9F\xFF\xA1"},
      {"ok \U0001F600!", "ok !"},
      {"\u041F\u0440\u0438\u0432\u0435\u0442 hi", " hi"},
      {"\u4E2D\u6587", ""},
      {"a\tb\rc\x01", "abc"},
      {"no\u00A0break soft\u00ADhyphen", "nobreak softhyphen"},
      {"bad \xC3 byte \xFF", "bad  byte "},
      {"(x) \\ y", "(x) \\ y"},
  };
  for (const auto& c : cases) EXPECT_EQ(winansi_bytes(decode_utf8(c.utf8)), c.bytes) << c.utf8;

  // The same through the file: the bytes reach the content stream, escaped where PDF needs it.
  auto writer = pdf_writer_new(title, header);
  ASSERT_TRUE(writer);
  for (const auto& c : cases) pdf_writer_line(*writer, c.utf8);
  const PdfDocument document = finish_and_read(*writer);
  ASSERT_EQ(document.pages.size(), 1u);
  ASSERT_EQ(document.pages[0].texts.size(), 2 + std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(document.pages[0].texts[2 + i].bytes, cases[i].bytes);
}

TEST(PdfTextWriter, PopplerSeesCourierFacesAndTheText) {
  testing::TempDir dir;
  auto writer = pdf_writer_new("Velmarinth: Message Transcript", "Header \u00B7 caf\u00E9");
  ASSERT_TRUE(writer);
  pdf_writer_line(*writer, "Bold (head) \\ line", Weight::bold);
  pdf_writer_wrap(*writer, "price 5\u20AC \u201Cquoted\u201D \U0001F600 \u041F\u0440\u0438", 2);
  auto bytes = pdf_writer_finish(std::move(*writer));
  ASSERT_TRUE(bytes) << bytes.error();
  const std::filesystem::path file = dir.path() / "out.pdf";
  testing::write_file(file, text_of_bytes(*bytes));

  const std::string fonts = testing::run_poppler({"pdffonts", file.string()});
  EXPECT_NE(fonts.find("Courier-Bold"), std::string::npos) << fonts;
  std::size_t courier_rows = 0;
  for (std::size_t at = 0; (at = fonts.find("\nCourier", at)) != std::string::npos; ++at) ++courier_rows;
  EXPECT_EQ(courier_rows, 2u) << fonts;
  EXPECT_NE(fonts.find("WinAnsi"), std::string::npos) << fonts;

  const std::string text = testing::run_poppler({"pdftotext", "-layout", file.string(), "-"});
  EXPECT_NE(text.find("Header \u00B7 caf\u00E9"), std::string::npos) << text;
  EXPECT_NE(text.find("Bold (head) \\ line"), std::string::npos) << text;
  EXPECT_NE(text.find("price 5\u20AC \u201Cquoted\u201D"), std::string::npos) << text;
  EXPECT_NE(text.find("Page 1"), std::string::npos) << text;
  EXPECT_EQ(text.find("\u041F"), std::string::npos) << text;
  const std::string info = testing::run_poppler({"pdfinfo", file.string()});
  EXPECT_NE(info.find("Velmarinth: Message Transcript"), std::string::npos) << info;
  EXPECT_NE(info.find("612 x 792 pts (letter)"), std::string::npos) << info;
}

}  // namespace
}  // namespace vlm::exporting
