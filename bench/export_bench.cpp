// write_transcript_pdf on exports of 10,000 and 100,000 messages (about four lines each, one in
// three wrapping), beside bare libharu placing the same number of text objects in the same fonts
// on the same number of pages, in the same run. After the usual table it prints, per size, how many
// times slower the transcript is than the bare library calls: the cost of the layout, the wrapping
// and the WinAnsi encoding on top of libharu.

#include <hpdf.h>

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
const std::string bare_tag = "/bare_libharu";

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

void on_error(HPDF_STATUS, HPDF_STATUS, void*) {}

// The same count of text objects (a header, a footer and 49 lines a page), set with libharu alone.
void bare_libharu(benchmark::State& state) {
  const std::int64_t messages = state.range(0);
  // Head line, text (one in three wrapping to two lines), one in ten an attachment: lines per message.
  const std::int64_t lines = messages + messages + messages / 3 + messages / 10;
  const std::string text = "  Short reply - ok, about as long as the lines of the transcript are";
  for (auto _ : state) {
    HPDF_Doc pdf = HPDF_New(on_error, nullptr);
    HPDF_SetCompressionMode(pdf, HPDF_COMP_ALL);
    HPDF_Font regular = HPDF_GetFont(pdf, "Courier", "WinAnsiEncoding");
    HPDF_Font bold = HPDF_GetFont(pdf, "Courier-Bold", "WinAnsiEncoding");
    HPDF_Page page = nullptr;
    for (std::int64_t line = 0; line < lines; ++line) {
      if (line % 49 == 0) {
        page = HPDF_AddPage(pdf);
        HPDF_Page_SetWidth(page, 612);
        HPDF_Page_SetHeight(page, 792);
        for (const float y : {720.0F, 43.2F}) {
          HPDF_Page_BeginText(page);
          HPDF_Page_SetFontAndSize(page, regular, 8);
          HPDF_Page_TextOut(page, 72, y, "Velmarinth transcript: Ann's iPhone");
          HPDF_Page_EndText(page);
        }
      }
      HPDF_Page_BeginText(page);
      HPDF_Page_SetFontAndSize(page, line % 2 == 0 ? bold : regular, 9);
      HPDF_Page_TextOut(page, 72, 695.0F - static_cast<float>(line % 49) * 12.47F, text.c_str());
      HPDF_Page_EndText(page);
    }
    HPDF_SaveToStream(pdf);
    benchmark::DoNotOptimize(HPDF_GetStreamSize(pdf));
    HPDF_Free(pdf);
  }
}

}  // namespace

BENCHMARK(transcript)->Name("messages" + ours_tag)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(bare_libharu)->Name("messages" + bare_tag)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vlm::bench::RatioReporter reporter({"Transcript against bare libharu (times slower):", ours_tag, bare_tag, true});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
