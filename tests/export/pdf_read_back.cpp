/*
 * Turns PDF bytes into pages of positioned text lines by running poppler's tools on a temporary
 * copy and scanning their output with regular expressions. The boxes pdftotext reports are
 * measured from the top of the page, so each becomes a font size and a baseline counted from the
 * bottom. Parts that share a baseline are then sorted and joined, which lets callers index lines
 * from the top of the page down.
 */
#include "pdf_read_back.hpp"

#include <algorithm>
#include <cmath>
#include <regex>
#include <stdexcept>

#include "export_test_support.hpp"

namespace vlm::exporting::testing {

namespace {

// The Latin face's ascent and descent, in ems: poppler's line box runs from one to the other.
constexpr double ascent = 0.928;
constexpr double descent = 0.236;
constexpr double same_baseline = 0.5;

double attribute(const std::string& element, const std::string& name) {
  const std::regex pattern(name + "=\"([-0-9.]+)\"");
  std::smatch match;
  if (!std::regex_search(element, match, pattern)) throw std::runtime_error("no " + name + " in " + element);
  return std::stod(match[1]);
}

std::string unescape(std::string text) {
  // The ampersand comes last, so that &amp;lt; ends as the literal &lt; and is not decoded a
  // second time.
  const std::pair<std::string, std::string> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, character] : entities) {
    for (std::size_t at = 0; (at = text.find(entity, at)) != std::string::npos; at += character.size()) {
      text.replace(at, entity.size(), character);
    }
  }
  return text;
}

}  // namespace

// A tool that fails comes back as the error value, but a page or line without a readable attribute
// throws from attribute().
std::expected<PdfDocument, std::string> read_pdf(std::string_view pdf) {
  TempDir dir;
  const auto file = dir.path() / "read.pdf";
  write_file(file, pdf);
  const auto layout = run_tool({"pdftotext", "-bbox-layout", file.string(), "-"});
  const auto info = run_tool({"pdfinfo", file.string()});
  if (!layout || !info) return std::unexpected(std::string("poppler cannot read the document"));

  PdfDocument document;
  std::smatch title;
  if (std::regex_search(*info, title, std::regex("Title: +([^\n]*)"))) document.title = title[1];
  // The closing line tag matches with no groups set, so it shows up below as an empty kind.
  const std::regex element("<(page|line|word)\\b([^>]*)>([^<]*)|</line>");
  const std::string& text = *layout;
  PdfLine* line = nullptr;
  for (std::sregex_iterator it(text.begin(), text.end(), element), end; it != end; ++it) {
    const std::smatch& match = *it;
    const std::string kind = match[1];
    const std::string attributes = match[2];
    if (kind == "page") {
      document.pages.push_back({attribute(attributes, "width"), attribute(attributes, "height"), {}});
    } else if (kind == "line") {
      if (document.pages.empty()) return std::unexpected(std::string("a line outside a page"));
      PdfPage& page = document.pages.back();
      const double top = attribute(attributes, "yMin");
      const double bottom = attribute(attributes, "yMax");
      // The box is 1.164 em high, so a height of 10.476 points gives size 9. Its bottom lies 0.236
      // em under the baseline, hence descent * size is added once yMax is flipped to count from
      // the page's bottom.
      const double size = (bottom - top) / (ascent + descent);
      page.lines.push_back({"", size, attribute(attributes, "xMin"), page.height - bottom + descent * size,
                            attribute(attributes, "xMax")});
      // The next push_back may invalidate this pointer; it is set anew right after that and
      // cleared at the closing line tag.
      line = &page.lines.back();
    } else if (kind == "word" && line != nullptr) {
      if (!line->text.empty()) line->text += ' ';
      line->text += unescape(match[3]);
    } else if (kind.empty()) {
      line = nullptr;
    }
  }
  // poppler reads a wide run of spaces as a column gap; the parts of one baseline are one line.
  for (PdfPage& page : document.pages) {
    std::stable_sort(page.lines.begin(), page.lines.end(), [](const PdfLine& a, const PdfLine& b) {
      if (std::abs(a.y - b.y) > same_baseline) return a.y > b.y;
      return a.x < b.x;
    });
    std::vector<PdfLine> merged;
    for (PdfLine& line : page.lines) {
      // The comparison is with the first part of the run, whose x, y and size the merged line
      // keeps; only its right end moves on.
      if (!merged.empty() && std::abs(merged.back().y - line.y) <= same_baseline) {
        merged.back().text += ' ' + line.text;
        merged.back().right = line.right;
      } else {
        merged.push_back(std::move(line));
      }
    }
    page.lines = std::move(merged);
  }
  return document;
}

std::string run_poppler(const std::vector<std::string>& argv) {
  auto output = run_tool(argv);
  if (!output) throw std::runtime_error(argv.front() + " failed");
  return *output;
}

}  // namespace vlm::exporting::testing
