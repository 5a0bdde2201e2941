#include "export/pdf_text_writer.hpp"

#include <hpdf.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace vlm::exporting {

namespace {

using namespace pdf_layout;

constexpr const char* regular_font_name = "Courier";
constexpr const char* bold_font_name = "Courier-Bold";
constexpr const char* font_encoding = "WinAnsiEncoding";
constexpr char32_t replacement_character = 0xFFFD;

// Characters of codes 0x80 to 0x9F; 0 where the code is unused.
constexpr std::array<char32_t, 32> winansi_high_punctuation = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

std::optional<unsigned char> winansi_code(char32_t character) {
  if (character >= 0x20 && character <= 0x7E) return static_cast<unsigned char>(character);
  // 0xA0 and 0xAD repeat the space and the hyphen, which have their lower codes.
  if (character >= 0xA1 && character <= 0xFF && character != 0xAD) return static_cast<unsigned char>(character);
  for (std::size_t i = 0; i < winansi_high_punctuation.size(); ++i) {
    if (winansi_high_punctuation[i] != 0 && winansi_high_punctuation[i] == character) {
      return static_cast<unsigned char>(0x80 + i);
    }
  }
  return std::nullopt;
}

std::string error_text(HPDF_STATUS error, HPDF_STATUS detail) {
  return fmt::format("PDF writer error 0x{:04X} (detail {})", static_cast<unsigned>(error),
                     static_cast<unsigned>(detail));
}

}  // namespace

// libharu reports failures through a callback with codes; the first one since the last check is
// what the caller sees.
struct PdfTextWriter::Document {
  HPDF_Doc pdf = nullptr;
  HPDF_Font regular = nullptr;
  HPDF_Font bold = nullptr;
  HPDF_Page page = nullptr;
  std::optional<std::string> error;

  static void on_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data) {
    auto* document = static_cast<Document*>(user_data);
    if (!document->error) document->error = error_text(error_no, detail_no);
  }

  // The failure since the last call, if any; libharu's own error state is cleared with it.
  std::optional<std::string> take_error() {
    auto taken = std::exchange(error, std::nullopt);
    if (pdf != nullptr) HPDF_ResetError(pdf);
    return taken;
  }

  ~Document() {
    if (pdf != nullptr) HPDF_Free(pdf);
  }
};

namespace {

using Document = PdfTextWriter::Document;

// A US Letter page appended to the document; its content stream is the page's only layer.
HPDF_Page new_letter_page(Document& document) {
  HPDF_Page page = HPDF_AddPage(document.pdf);
  HPDF_Page_SetWidth(page, page_width_pt);
  HPDF_Page_SetHeight(page, page_height_pt);
  return page;
}

// One text object: font and size, position, the string.
void place_text(Document& document, HPDF_Font font, float size, float x_mm, float y_mm, std::u32string_view text) {
  const std::string bytes = winansi_bytes(text);
  HPDF_Page_BeginText(document.page);
  HPDF_Page_SetFontAndSize(document.page, font, size);
  HPDF_Page_TextOut(document.page, x_mm * points_per_mm, y_mm * points_per_mm, bytes.c_str());
  HPDF_Page_EndText(document.page);
  // Text never fails: whatever libharu objected to is dropped with its text.
  (void)document.take_error();
}

}  // namespace

PdfTextWriter::PdfTextWriter(std::unique_ptr<Document> document) : document_(std::move(document)) {}
PdfTextWriter::PdfTextWriter(PdfTextWriter&&) noexcept = default;
PdfTextWriter& PdfTextWriter::operator=(PdfTextWriter&&) noexcept = default;
PdfTextWriter::~PdfTextWriter() = default;

std::expected<PdfTextWriter, std::string> pdf_writer_new(std::string_view title, std::string_view page_header) {
  auto document = std::make_unique<Document>();
  document->pdf = HPDF_New(&Document::on_error, document.get());
  if (document->pdf == nullptr) return std::unexpected(std::string("PDF writer error: cannot create a document"));
  HPDF_SetCompressionMode(document->pdf, HPDF_COMP_ALL);
  HPDF_SetInfoAttr(document->pdf, HPDF_INFO_TITLE, winansi_bytes(decode_utf8(title)).c_str());
  (void)document->take_error();

  document->page = new_letter_page(*document);
  document->regular = HPDF_GetFont(document->pdf, regular_font_name, font_encoding);
  if (auto error = document->take_error(); error || document->regular == nullptr) {
    return std::unexpected(error.value_or(error_text(HPDF_INVALID_FONTDEF_DATA, 0)));
  }
  document->bold = HPDF_GetFont(document->pdf, bold_font_name, font_encoding);
  if (auto error = document->take_error(); error || document->bold == nullptr) {
    return std::unexpected(error.value_or(error_text(HPDF_INVALID_FONTDEF_DATA, 0)));
  }

  PdfTextWriter writer(std::move(document));
  writer.page_header_ = std::string(page_header);
  pdf_writer_new_page(writer, true);
  return writer;
}

void pdf_writer_new_page(PdfTextWriter& writer, bool first) {
  Document& document = *writer.document_;
  if (!first) document.page = new_letter_page(document);
  ++writer.page_count_;
  place_text(document, document.regular, header_font_size, left_mm, header_y_mm, decode_utf8(writer.page_header_));
  const std::string footer = fmt::format("Page {}", writer.page_count_);
  place_text(document, document.regular, header_font_size, footer_x_mm, footer_y_mm, decode_utf8(footer));
  writer.vertical_cursor = top_cursor_mm;
}

void PdfTextWriter::write_line(std::u32string_view text, Weight weight) {
  // Single precision, as the layout is defined: the line must end at or above the lowest position.
  if (vertical_cursor + (-line_pitch_mm) < lowest_after_line_mm) pdf_writer_new_page(*this, false);
  Document& document = *document_;
  place_text(document, weight == Weight::bold ? document.bold : document.regular, body_font_size, left_mm,
             vertical_cursor, text);
  vertical_cursor -= line_pitch_mm;
}

void pdf_writer_line(PdfTextWriter& writer, std::string_view text, Weight weight) {
  writer.write_line(decode_utf8(text), weight);
}

void pdf_writer_wrap(PdfTextWriter& writer, std::string_view text, std::size_t indent) {
  const std::size_t width = indent < wrap_width ? wrap_width - indent : 1;
  const std::u32string margin(indent, U' ');
  for (const auto& line : wrap_lines(decode_utf8(text), width)) writer.write_line(margin + line, Weight::regular);
}

std::expected<std::vector<std::uint8_t>, std::string> pdf_writer_finish(PdfTextWriter&& writer) {
  const PdfTextWriter finished = std::move(writer);
  Document& document = *finished.document_;
  (void)document.take_error();
  if (HPDF_SaveToStream(document.pdf) != HPDF_OK) {
    return std::unexpected(document.take_error().value_or(error_text(HPDF_GetError(document.pdf), 0)));
  }
  std::vector<std::uint8_t> bytes(HPDF_GetStreamSize(document.pdf));
  HPDF_ResetStream(document.pdf);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    auto size = static_cast<HPDF_UINT32>(bytes.size() - filled);
    HPDF_ReadFromStream(document.pdf, bytes.data() + filled, &size);
    if (size == 0) break;
    filled += size;
  }
  // The read reports the end of the stream as an error of its own.
  (void)document.take_error();
  if (filled != bytes.size()) return std::unexpected(std::string("PDF writer error: the document was cut short"));
  return bytes;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string decoded;
  decoded.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t lowest = 0;
    if (lead < 0x80) {
      decoded += lead;
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, value = lead & 0x1F, lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, value = lead & 0x0F, lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, value = lead & 0x07, lowest = 0x10000;
    }
    bool well_formed = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; well_formed && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      well_formed = (next & 0xC0) == 0x80;
      value = (value << 6) | (next & 0x3F);
    }
    if (well_formed && value >= lowest && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
      decoded += value;
      i += length;
    } else {
      decoded += replacement_character;
      ++i;
    }
  }
  return decoded;
}

std::string winansi_bytes(std::u32string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (const char32_t character : text) {
    if (const auto code = winansi_code(character)) bytes += static_cast<char>(*code);
  }
  return bytes;
}

std::vector<std::u32string> wrap_lines(std::u32string_view text, std::size_t width) {
  std::vector<std::u32string> lines;
  std::size_t paragraph_start = 0;
  while (true) {
    const std::size_t paragraph_end = std::min(text.find(U'\n', paragraph_start), text.size());
    const std::u32string_view paragraph = text.substr(paragraph_start, paragraph_end - paragraph_start);
    std::u32string current;
    std::size_t word_start = 0;
    while (true) {
      const std::size_t word_end = std::min(paragraph.find(U' ', word_start), paragraph.size());
      std::u32string_view word = paragraph.substr(word_start, word_end - word_start);
      if (word.size() > width) {
        if (!current.empty()) lines.push_back(std::exchange(current, {}));
        while (word.size() >= width) {
          lines.emplace_back(word.substr(0, width));
          word.remove_prefix(width);
        }
        current = std::u32string(word);
      } else if (!current.empty() && current.size() + 1 + word.size() > width) {
        lines.push_back(std::exchange(current, std::u32string(word)));
      } else {
        if (!current.empty()) current += U' ';
        current += word;
      }
      if (word_end == paragraph.size()) break;
      word_start = word_end + 1;
    }
    lines.push_back(std::move(current));
    if (paragraph_end == text.size()) break;
    paragraph_start = paragraph_end + 1;
  }
  return lines;
}

}  // namespace vlm::exporting
