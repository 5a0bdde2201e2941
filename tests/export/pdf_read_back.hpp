#pragma once
// Reads back what the PDF text writer produced: the pages in order, each with its media box and its
// text objects (font, size, position and string bytes), from the inflated content streams. Only
// the subset of PDF that the writer emits is understood.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::exporting::testing {

struct PdfText {
  std::string font;  // the font's BaseFont, e.g. "Courier-Bold"
  double size = 0;
  double x = 0;  // points from the lower left corner
  double y = 0;
  std::string bytes;  // the string operand, escapes resolved (empty when none was shown)
};

struct PdfPage {
  std::vector<double> media_box;
  std::vector<PdfText> texts;
};

struct PdfDocument {
  std::string title;  // the document information's Title, escapes resolved
  std::vector<PdfPage> pages;
};

std::expected<PdfDocument, std::string> read_pdf(std::string_view file);

// Millimetres as the writer places them.
inline double points_of_mm(double mm) { return mm * 2.834646; }

// Runs a poppler tool (pdftotext, pdffonts) on the file; its standard output.
std::string run_poppler(const std::vector<std::string>& argv);

}  // namespace vlm::exporting::testing
