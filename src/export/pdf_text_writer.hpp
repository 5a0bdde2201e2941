#pragma once
// PdfTextWriter: lines of text on US Letter pages in the built-in Courier faces, with the same page
// header and a page number on every page, a fixed line pitch, automatic page breaks and wrapping by
// character count. Used for the transcript and the certificate of a verified export.
//
// Text arrives as UTF-8 and is set in WinAnsiEncoding, the single-byte encoding of the built-in
// fonts: a character without a code there (controls, the no-break space, emoji, most non-Latin
// scripts) is left out without notice. Each page's one content stream is its only layer.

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
inline constexpr std::size_t wrap_width = 86;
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

  struct Document;  // the PDF library's document, defined where it is used

 private:
  explicit PdfTextWriter(std::unique_ptr<Document> document);
  void write_line(std::u32string_view text, Weight weight);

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
// the cursor at the top. Error: the PDF writer's text when a font cannot be registered.
std::expected<PdfTextWriter, std::string> pdf_writer_new(std::string_view title, std::string_view page_header);

// Starts a page (the document's first one when `first`, else a new last one): counts it, writes
// the header and the footer, and puts the cursor at the top.
void pdf_writer_new_page(PdfTextWriter& writer, bool first);

// One body line, never wrapped (a long one runs past the right margin); opens a page first when
// the line would end below the lowest position.
void pdf_writer_line(PdfTextWriter& writer, std::string_view text, Weight weight = Weight::regular);

// `text` wrapped to 86 minus `indent` characters, each line after `indent` spaces, regular face.
void pdf_writer_wrap(PdfTextWriter& writer, std::string_view text, std::size_t indent);

// The whole PDF file; consumes the writer. Error: the PDF writer's text.
std::expected<std::vector<std::uint8_t>, std::string> pdf_writer_finish(PdfTextWriter&& writer);

// --- the pieces the writer is made of, open for their tests ---

// UTF-8 to Unicode scalar values; each ill-formed byte gives U+FFFD.
std::u32string decode_utf8(std::string_view text);

// The WinAnsiEncoding bytes of the characters that have a code; the others are left out.
std::string winansi_bytes(std::u32string_view text);

// The lines pdf_writer_wrap writes, without their indent, for a width of `width` characters.
std::vector<std::u32string> wrap_lines(std::u32string_view text, std::size_t width);

}  // namespace vlm::exporting
