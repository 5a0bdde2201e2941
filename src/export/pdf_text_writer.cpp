#include "export/pdf_text_writer.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace vlm::exporting {

// Named, not anonymous: the writer's Document holds these types.
namespace pango_text {

using namespace pdf_layout;

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";  // U+FFFD

// Pango's line width carries this much slack, so that a line of exactly its columns is not
// broken by the rounding of glyph advances to Pango units.
constexpr int width_slack = PANGO_SCALE / 4;

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* pointer) const { Free(pointer); }
};
void unref_object(void* object) { g_object_unref(object); }
using SurfacePtr = std::unique_ptr<cairo_surface_t, Freer<cairo_surface_t, cairo_surface_destroy>>;
using CairoPtr = std::unique_ptr<cairo_t, Freer<cairo_t, cairo_destroy>>;
using FontOptionsPtr = std::unique_ptr<cairo_font_options_t, Freer<cairo_font_options_t, cairo_font_options_destroy>>;
using FontPtr = std::unique_ptr<PangoFontDescription, Freer<PangoFontDescription, pango_font_description_free>>;
using IterPtr = std::unique_ptr<PangoLayoutIter, Freer<PangoLayoutIter, pango_layout_iter_free>>;
using ObjectPtr = std::unique_ptr<void, Freer<void, unref_object>>;

FontPtr font_of(float size, PangoWeight weight) {
  FontPtr font(pango_font_description_from_string(font_families));
  // Absolute: PDF user units are points, whatever resolution Pango assumes.
  pango_font_description_set_absolute_size(font.get(), static_cast<double>(size) * PANGO_SCALE);
  pango_font_description_set_weight(font.get(), weight);
  return font;
}

// The system's fonts without the colour ones: an emoji a monochrome font has stays text (its glyph
// maps back to the character), where a colour one is a picture that text extraction cannot read.
FcConfig* monochrome_font_config() {
  static FcConfig* const config = [] {
    FcConfig* made = FcConfigCreate();
    FcConfigParseAndLoadFromMemory(made, reinterpret_cast<const FcChar8*>(R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig><selectfont><rejectfont><pattern><patelt name="color"><bool>true</bool></patelt></pattern></rejectfont></selectfont></fontconfig>)"),
                                   FcTrue);
    FcConfigParseAndLoad(made, nullptr, FcTrue);
    FcConfigBuildFonts(made);
    return made;
  }();
  return config;
}

// Pango's font maps are not to be shared between threads; each thread keeps its own two, whose
// fonts and coverage stay cached from one document to the next.
struct FontMaps {
  ObjectPtr monochrome;
  PangoFontMap* all = pango_cairo_font_map_get_default();
  FontMaps() : monochrome(pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT)) {
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(monochrome.get()), monochrome_font_config());
  }
};

FontMaps& font_maps() {
  thread_local FontMaps maps;
  return maps;
}

// A context that measures with the fonts' own advances, unhinted and unrounded, in points.
ObjectPtr text_context(PangoFontMap* fonts, cairo_t* cairo) {
  ObjectPtr context(pango_font_map_create_context(fonts));
  auto* made = static_cast<PangoContext*>(context.get());
  const FontOptionsPtr options(cairo_font_options_create());
  cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(made, options.get());
  pango_context_set_round_glyph_positions(made, FALSE);
  pango_context_set_base_dir(made, PANGO_DIRECTION_LTR);
  pango_cairo_update_context(cairo, made);
  return context;
}

bool lacks_a_glyph(PangoLayout* layout) {
  for (GSList* line = pango_layout_get_lines_readonly(layout); line != nullptr; line = line->next) {
    for (GSList* run = static_cast<PangoLayoutLine*>(line->data)->runs; run != nullptr; run = run->next) {
      const PangoGlyphString* glyphs = static_cast<PangoGlyphItem*>(run->data)->glyphs;
      for (int i = 0; i < glyphs->num_glyphs; ++i) {
        if ((glyphs->glyphs[i].glyph & PANGO_GLYPH_UNKNOWN_FLAG) != 0) return true;
      }
    }
  }
  return false;
}

// A flag is a pair of regional indicators (U+1F1E6 to U+1F1FF: F0 9F 87 A6 to BF in UTF-8). A
// monochrome symbol font draws each one as a boxed letter, so a text holding a pair is set with
// the colour fonts, whose emoji font draws the pair as one flag.
bool holds_a_flag(std::string_view text) {
  const auto indicator_at = [&](std::size_t at) {
    return at + 4 <= text.size() && text[at] == '\xF0' && text[at + 1] == '\x9F' && text[at + 2] == '\x87' &&
           static_cast<unsigned char>(text[at + 3]) >= 0xA6 && static_cast<unsigned char>(text[at + 3]) <= 0xBF;
  };
  for (std::size_t at = text.find('\xF0'); at != std::string_view::npos; at = text.find('\xF0', at + 1)) {
    if (indicator_at(at) && indicator_at(at + 4)) return true;
  }
  return false;
}

// A message may be written right to left; the lines the documents make up themselves (a head, a
// label and its value) read left to right whatever a name in them is written in.
enum class Direction { left_to_right, of_text };

// Lays texts out in the monochrome fonts, and again with the colour ones when a character had no
// glyph there (an emoji newer than the monochrome font, say) or the text holds a flag. One per kind of text, so that a
// page's header, set in the middle of a wrapped text, leaves that text's lines alone.
class Typesetter {
 public:
  Typesetter(PangoContext* monochrome, PangoContext* all)
      : monochrome_(new_layout(monochrome)), all_(new_layout(all)) {}

  // `text` as one paragraph of `font`, wrapped to `width` (Pango units) unless it is -1. Its
  // direction is that of its first strong character with `Direction::of_text`, else left to right.
  PangoLayout* set(std::string_view text, const PangoFontDescription* font, int width,
                   Direction direction = Direction::left_to_right) const {
    auto* layout = static_cast<PangoLayout*>(monochrome_.get());
    fill(layout, text, font, width, direction);
    if (!lacks_a_glyph(layout) && !holds_a_flag(text)) return layout;
    layout = static_cast<PangoLayout*>(all_.get());
    fill(layout, text, font, width, direction);
    return layout;
  }

 private:
  static ObjectPtr new_layout(PangoContext* context) {
    ObjectPtr made(pango_layout_new(context));
    auto* layout = static_cast<PangoLayout*>(made.get());
    // Line and paragraph separators are the callers' to handle; a stray one is drawn, not obeyed.
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    // A word cut because it is longer than a line is cut as it is, without a hyphen added.
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
    pango_layout_set_attributes(layout, attributes);
    pango_attr_list_unref(attributes);
    return made;
  }
  static void fill(PangoLayout* layout, std::string_view text, const PangoFontDescription* font, int width,
                   Direction direction) {
    pango_layout_set_auto_dir(layout, direction == Direction::of_text ? TRUE : FALSE);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_width(layout, width);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  }

  ObjectPtr monochrome_;
  ObjectPtr all_;
};

double to_points(int pango_units) { return static_cast<double>(pango_units) / PANGO_SCALE; }

bool is_control(char32_t value) { return value < 0x20 || (value >= 0x7F && value <= 0x9F); }

}  // namespace pango_text

using namespace pango_text;

struct PdfTextWriter::Document {
  std::vector<std::uint8_t> bytes;
  bool write_failed = false;
  SurfacePtr surface;
  CairoPtr cairo;
  ObjectPtr monochrome;  // PangoContext
  ObjectPtr all;         // PangoContext
  std::optional<Typesetter> body;
  std::optional<Typesetter> margin;
  FontPtr margin_font = font_of(header_font_size, PANGO_WEIGHT_NORMAL);
  FontPtr regular = font_of(body_font_size, PANGO_WEIGHT_NORMAL);
  FontPtr bold = font_of(body_font_size, PANGO_WEIGHT_BOLD);
  double column_pt = 0;  // the advance of one character of the Latin face, body size

  static cairo_status_t on_write(void* closure, const unsigned char* data, unsigned int length) {
    auto* document = static_cast<Document*>(closure);
    try {
      document->bytes.insert(document->bytes.end(), data, data + length);
    } catch (const std::bad_alloc&) {
      document->write_failed = true;
      return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
  }

  // A line of a layout with its baseline at `y_mm`, its logical start at `x_pt`.
  void show(PangoLayoutLine* line, double x_pt, float y_mm) const {
    cairo_move_to(cairo.get(), x_pt, page_height_pt - y_mm * points_per_mm);
    pango_cairo_show_layout_line(cairo.get(), line);
  }

  // One unwrapped text starting at `x_mm`.
  void place(const Typesetter& typesetter, std::string_view text, const PangoFontDescription* font, float x_mm,
             float y_mm) const {
    PangoLayout* layout = typesetter.set(printable_utf8(text), font, -1);
    show(pango_layout_get_line_readonly(layout, 0), x_mm * points_per_mm, y_mm);
  }
};

namespace {
using Document = PdfTextWriter::Document;
}  // namespace

PdfTextWriter::PdfTextWriter(std::unique_ptr<Document> document) : document_(std::move(document)) {}
PdfTextWriter::PdfTextWriter(PdfTextWriter&&) noexcept = default;
PdfTextWriter& PdfTextWriter::operator=(PdfTextWriter&&) noexcept = default;
PdfTextWriter::~PdfTextWriter() = default;

std::expected<PdfTextWriter, std::string> pdf_writer_new(std::string_view title, std::string_view page_header) {
  auto document = std::make_unique<Document>();
  document->surface.reset(
      cairo_pdf_surface_create_for_stream(&Document::on_write, document.get(), page_width_pt, page_height_pt));
  if (const cairo_status_t status = cairo_surface_status(document->surface.get()); status != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(fmt::format("PDF writer error: {}", cairo_status_to_string(status)));
  }
  const std::string title_text = printable_utf8(title);
  cairo_pdf_surface_set_metadata(document->surface.get(), CAIRO_PDF_METADATA_TITLE, title_text.c_str());
  // A fixed date instead of the clock's, so that the same export gives the same bytes.
  cairo_pdf_surface_set_metadata(document->surface.get(), CAIRO_PDF_METADATA_CREATE_DATE, "2000-01-01T00:00:00Z");
  document->cairo.reset(cairo_create(document->surface.get()));
  cairo_set_source_rgb(document->cairo.get(), 0, 0, 0);

  FontMaps& fonts = font_maps();
  document->monochrome = text_context(static_cast<PangoFontMap*>(fonts.monochrome.get()), document->cairo.get());
  document->all = text_context(fonts.all, document->cairo.get());
  auto* monochrome = static_cast<PangoContext*>(document->monochrome.get());
  const ObjectPtr loaded(pango_context_load_font(monochrome, document->regular.get()));
  if (loaded == nullptr) return std::unexpected(std::string("PDF writer error: no font is installed"));
  document->body.emplace(monochrome, static_cast<PangoContext*>(document->all.get()));
  document->margin.emplace(monochrome, static_cast<PangoContext*>(document->all.get()));

  int column = 0;
  pango_layout_get_size(document->body->set("0", document->regular.get(), -1), &column, nullptr);
  document->column_pt = to_points(column);

  PdfTextWriter writer(std::move(document));
  writer.page_header_ = std::string(page_header);
  pdf_writer_new_page(writer, true);
  return writer;
}

void pdf_writer_new_page(PdfTextWriter& writer, bool first) {
  const Document& document = *writer.document_;
  if (!first) cairo_show_page(document.cairo.get());
  ++writer.page_count_;
  document.place(*document.margin, writer.page_header_, document.margin_font.get(), left_mm, header_y_mm);
  document.place(*document.margin, fmt::format("Page {}", writer.page_count_), document.margin_font.get(), footer_x_mm,
                 footer_y_mm);
  writer.vertical_cursor = top_cursor_mm;
}

void PdfTextWriter::open_line_if_needed() {
  // Single precision, as the layout is defined: the line must end at or above the lowest position.
  if (vertical_cursor + (-line_pitch_mm) < lowest_after_line_mm) pdf_writer_new_page(*this, false);
}

void pdf_writer_line(PdfTextWriter& writer, std::string_view text, Weight weight) {
  writer.open_line_if_needed();
  const Document& document = *writer.document_;
  document.place(*document.body, text, weight == Weight::bold ? document.bold.get() : document.regular.get(), left_mm,
                 writer.vertical_cursor);
  writer.vertical_cursor -= line_pitch_mm;
}

void pdf_writer_wrap(PdfTextWriter& writer, std::string_view text, std::size_t indent) {
  const Document& document = *writer.document_;
  const std::size_t columns = indent < wrap_width ? wrap_width - indent : 1;
  const double x_pt = left_mm * points_per_mm + static_cast<double>(indent) * document.column_pt;
  const int width = static_cast<int>(static_cast<double>(columns) * document.column_pt * PANGO_SCALE) + width_slack;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string paragraph = printable_utf8(text.substr(start, end - start));
    paragraph.erase(0, paragraph.find_first_not_of(' '));
    if (paragraph.empty()) {
      writer.open_line_if_needed();
      writer.vertical_cursor -= line_pitch_mm;
    } else {
      const IterPtr line(
          pango_layout_get_iter(document.body->set(paragraph, document.regular.get(), width, Direction::of_text)));
      do {
        writer.open_line_if_needed();
        PangoRectangle logical{};
        pango_layout_iter_get_line_extents(line.get(), nullptr, &logical);
        document.show(pango_layout_iter_get_line_readonly(line.get()), x_pt + to_points(logical.x),
                      writer.vertical_cursor);
        writer.vertical_cursor -= line_pitch_mm;
      } while (pango_layout_iter_next_line(line.get()));
    }
    if (end == text.size()) break;
    start = end + 1;
  }
}

std::expected<std::vector<std::uint8_t>, std::string> pdf_writer_finish(PdfTextWriter&& writer) {
  const PdfTextWriter finished = std::move(writer);
  Document& document = *finished.document_;
  document.body.reset();
  document.margin.reset();
  document.cairo.reset();
  cairo_surface_finish(document.surface.get());
  const cairo_status_t status = cairo_surface_status(document.surface.get());
  if (document.write_failed) return std::unexpected(std::string("PDF writer error: out of memory"));
  if (status != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(fmt::format("PDF writer error: {}", cairo_status_to_string(status)));
  }
  return std::move(document.bytes);
}

std::string printable_utf8(std::string_view text) {
  std::string printable;
  printable.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (!is_control(lead)) printable += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t lowest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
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
      if (!is_control(value)) printable.append(text.substr(i, length));
      i += length;
    } else {
      printable += replacement_character;
      ++i;
    }
  }
  return printable;
}

}  // namespace vlm::exporting
