#pragma once
// Reads back what the PDF text writer produced, through poppler: the pages in order, each with its
// size and its lines of text (as pdftotext groups words into lines), with their positions.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::exporting::testing {

struct PdfLine {
  std::string text;  // the line's words joined by one space
  double size = 0;   // the font size, from the height poppler gives the line
  double x = 0;      // points from the lower left corner: the start of the line's first word
  double y = 0;      // the baseline (exact for lines in the Latin face)
  double right = 0;  // the end of the line's last word
};

struct PdfPage {
  double width = 0;
  double height = 0;
  std::vector<PdfLine> lines;
};

struct PdfDocument {
  std::string title;
  std::vector<PdfPage> pages;
};

// The document in `pdf` (its bytes), read with pdftotext -bbox-layout and pdfinfo.
std::expected<PdfDocument, std::string> read_pdf(std::string_view pdf);

// Millimetres as the writer places them.
inline double points_of_mm(double mm) { return mm * 2.834646; }

// The advance of one character of the Latin face at the body size, in points.
inline constexpr double column_pt = 9 * 0.60205078125;

// Runs a poppler tool (pdftotext, pdffonts, pdftoppm) on the file; its standard output.
std::string run_poppler(const std::vector<std::string>& argv);

}  // namespace vlm::exporting::testing
