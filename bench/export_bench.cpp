// write_transcript_pdf on exports of 10,000 and 100,000 messages (about four lines each, one in
// three wrapping), beside bare Pango and cairo showing the same number of lines in the same fonts
// on the same number of pages, in the same run. After the usual table it prints, per size, how many
// times slower the transcript is than the bare library calls: the cost of the layout, the wrapping
// and the fallback to colour fonts on top of the libraries.

#include <cairo-pdf.h>
#include <pango/pangocairo.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "export/pdf_text_writer.hpp"
#include "export/transcript_pdf.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace vlm::exporting;

const std::string ours_tag = "/transcript";
const std::string bare_tag = "/bare_pango";

std::vector<TranscriptConversation> conversations_of(std::int64_t messages) {
  TranscriptConversation conversation;
  conversation.heading = "Ann Example";
  for (std::int64_t i = 0; i < messages; ++i) {
    TranscriptMessage message;
    message.time = "2024-03-05 14:07";
    message.sender = i % 2 == 0 ? "Me" : "+15551230001";
    message.text = i % 3 == 0
                       ? "A longer message with an accent (caf\u00E9) and an emoji \U0001F600 that runs past the "
                         "width of one line and so has to wrap onto a second one."
                       : "Short reply \u2014 ok";
    if (i % 10 == 0) message.attachments.push_back("0001.jpg (image/jpeg, 245 KB) - sha256:0123456789ab");
    conversation.messages.push_back(std::move(message));
  }
  return {std::move(conversation)};
}

TranscriptHeader header_of(std::int64_t messages) {
  return {"Ann's iPhone",         "1 conversations",
          "live backup",          "2024-01-05 - 2024-03-01",
          "2024-03-05T14:07:09Z", static_cast<std::uint64_t>(messages)};
}

void transcript(benchmark::State& state) {
  const auto conversations = conversations_of(state.range(0));
  const auto header = header_of(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto pdf = write_transcript_pdf(header, conversations);
    if (!pdf) state.SkipWithError(pdf.error().c_str());
    bytes = pdf ? pdf->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["pdf_bytes"] = static_cast<double>(bytes);
}

cairo_status_t count_bytes(void* closure, const unsigned char*, unsigned int length) {
  *static_cast<std::size_t*>(closure) += length;
  return CAIRO_STATUS_SUCCESS;
}

// The same count of lines (a header, a footer and 49 lines a page), each laid out and shown with
// Pango on cairo's PDF surface alone, in the same fonts.
void bare_pango(benchmark::State& state) {
  const std::int64_t messages = state.range(0);
  // Head line, text (one in three wrapping to two lines), one in ten an attachment: lines per message.
  const std::int64_t lines = messages + messages + messages / 3 + messages / 10;
  const std::string text = "  Short reply - ok, about as long as the lines of the transcript are";
  for (auto _ : state) {
    std::size_t bytes = 0;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(count_bytes, &bytes, 612, 792);
    cairo_t* cairo = cairo_create(surface);
    PangoLayout* layout = pango_cairo_create_layout(cairo);
    PangoFontDescription* regular = pango_font_description_from_string(vlm::exporting::pdf_layout::font_families);
    pango_font_description_set_absolute_size(regular, 9 * PANGO_SCALE);
    PangoFontDescription* bold = pango_font_description_copy(regular);
    pango_font_description_set_weight(bold, PANGO_WEIGHT_BOLD);
    PangoFontDescription* margin = pango_font_description_copy(regular);
    pango_font_description_set_absolute_size(margin, 8 * PANGO_SCALE);
    const auto show = [&](const PangoFontDescription* font, double y, const char* line) {
      pango_layout_set_font_description(layout, font);
      pango_layout_set_text(layout, line, -1);
      cairo_move_to(cairo, 72, y);
      pango_cairo_show_layout_line(cairo, pango_layout_get_line_readonly(layout, 0));
    };
    for (std::int64_t line = 0; line < lines; ++line) {
      if (line % 49 == 0) {
        if (line > 0) cairo_show_page(cairo);
        show(margin, 72, "Velmarinth transcript: Ann's iPhone");
        show(margin, 748.8, "Page 1");
      }
      show(line % 2 == 0 ? bold : regular, 97 + static_cast<double>(line % 49) * 12.47, text.c_str());
    }
    pango_font_description_free(margin);
    pango_font_description_free(bold);
    pango_font_description_free(regular);
    g_object_unref(layout);
    cairo_destroy(cairo);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    benchmark::DoNotOptimize(bytes);
  }
}

}  // namespace

BENCHMARK(transcript)->Name("messages" + ours_tag)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(bare_pango)->Name("messages" + bare_tag)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vlm::bench::RatioReporter reporter(
      {"Transcript against bare Pango and cairo (times slower):", ours_tag, bare_tag, true});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
