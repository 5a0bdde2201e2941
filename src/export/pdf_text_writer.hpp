#pragma once
// PdfTextWriter: lines of text on US Letter pages, with the same page header and a page number on
// every page, a fixed line pitch, automatic page breaks and wrapping by measured width. Used for
// the transcript and the certificate of a verified export.
//
// Text arrives as UTF-8 and is shaped and ordered by Pango (HarfBuzz, fribidi) onto cairo's PDF
// surface, in a monospaced Latin face with fontconfig's fallback per character; the fonts used are
// embedded as subsets, so the text stays text. A character no installed font has is drawn as a box
// holding its code point. Control characters are left out.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::exporting {

namespace pdf_layout {
inline constexpr float points_per_mm = 2.834646F;
inline constexpr float page_width_pt = 612.0F;
inline constexpr float page_height_pt = 792.0F;
inline constexpr float left_mm = 25.4F;
inline constexpr float header_y_mm = 254.0F;
inline constexpr float footer_x_mm = 170.5F;
inline constexpr float footer_y_mm = 15.24F;
inline constexpr float top_cursor_mm = 245.2F;
inline constexpr float line_pitch_mm = 4.4F;
inline constexpr float lowest_after_line_mm = 25.4F;
inline constexpr float block_gap_mm = 2.64F;
inline constexpr float header_font_size = 8.0F;
inline constexpr float body_font_size = 9.0F;
// In columns of the Latin face: wrapped lines end within this many of its character widths.
inline constexpr std::size_t wrap_width = 86;
// Tried in order for every character, then whatever fontconfig finds that has it.
inline constexpr const char* font_families = "DejaVu Sans Mono, DejaVu Sans, Noto Sans Mono CJK JP";
}  // namespace pdf_layout

enum class Weight { regular, bold };

class PdfTextWriter {
 public:
  PdfTextWriter(PdfTextWriter&&) noexcept;
  PdfTextWriter& operator=(PdfTextWriter&&) noexcept;
  ~PdfTextWriter();

  // Millimetres from the bottom edge: the baseline of the next line. Callers lower it to leave a
  // gap; that never starts a page, the next line does when it has to.
  float vertical_cursor = pdf_layout::top_cursor_mm;

  std::uint64_t page_count() const { return page_count_; }

  struct Document;  // cairo's surface and Pango's layout, defined where they are used

 private:
  explicit PdfTextWriter(std::unique_ptr<Document> document);
  void open_line_if_needed();

  std::unique_ptr<Document> document_;
  std::string page_header_;
  std::uint64_t page_count_ = 0;

  friend std::expected<PdfTextWriter, std::string> pdf_writer_new(std::string_view title, std::string_view page_header);
  friend void pdf_writer_new_page(PdfTextWriter& writer, bool first);
  friend void pdf_writer_line(PdfTextWriter& writer, std::string_view text, Weight weight);
  friend void pdf_writer_wrap(PdfTextWriter& writer, std::string_view text, std::size_t indent);
  friend std::expected<std::vector<std::uint8_t>, std::string> pdf_writer_finish(PdfTextWriter&& writer);
};

// A document titled `title` whose first page already carries the header, the footer "Page 1" and
// the cursor at the top. Error: the text saying that no font could be loaded.
std::expected<PdfTextWriter, std::string> pdf_writer_new(std::string_view title, std::string_view page_header);

// Starts a page (the document's first one when `first`, else a new last one): counts it, writes
// the header and the footer, and puts the cursor at the top.
void pdf_writer_new_page(PdfTextWriter& writer, bool first);

// One body line, never wrapped (a long one runs past the right margin), read left to right with
// any right-to-left runs in it ordered inside; opens a page first when the line would end below
// the lowest position.
void pdf_writer_line(PdfTextWriter& writer, std::string_view text, Weight weight = Weight::regular);

// `text` in the regular face, each "\n" starting a paragraph, wrapped at spaces (inside a word too
// long for a line, between its characters) to 86 minus `indent` columns and set `indent` columns in.
// A paragraph's leading spaces are dropped; one whose first strong character is right to left reads
// right to left and ends at the right edge.
void pdf_writer_wrap(PdfTextWriter& writer, std::string_view text, std::size_t indent);

// The whole PDF file; consumes the writer. Error: cairo's text when the document cannot be written.
std::expected<std::vector<std::uint8_t>, std::string> pdf_writer_finish(PdfTextWriter&& writer);

// Valid UTF-8 that Pango can take: each ill-formed byte becomes U+FFFD, control characters (a
// line feed included) are left out.
std::string printable_utf8(std::string_view text);

}  // namespace vlm::exporting
