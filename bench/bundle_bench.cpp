// Archive bundles on the archive benchmark's generated backup (about 2 GiB), archived once and then,
// in one run each with a warm page cache:
//   export: export_archive_task of the archive folder beside `zip -q -r -6` of the same folder;
//   import: import_archive_bundle of our bundle beside `unzip -q` of the same bundle.
// After the table it prints each tool's time over ours (our throughput as a share of the tool's).
//
// Nothing here is part of the test run.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "archive_corpus.hpp"
#include "archive_ops/bundle_export.hpp"
#include "archive_ops/bundle_import.hpp"
#include "archive_ops/create_archive.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;

// Paths and sizes shared by the four benchmarks. BM_export writes the file that bundle() names,
// and BM_import and BM_unzip read it, so it has to survive the export run.
struct Workspace {
  fs::path work;
  fs::path archive_folder;
  std::uint64_t archived_bytes = 0;
  fs::path bundle() const { return work / "ours.zip"; }
};

// The benchmark functions receive only their state, so main fills this before it runs them.
Workspace space;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "bundle_bench: %s\n", text.c_str());
  std::exit(1);
}

// A path that does not exist is no error here, so this also serves to clear leftovers before the
// first run.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

void run_tool(const std::vector<std::string>& argv) {
  vlm::platform::ProcessOptions options;
  options.output = vlm::platform::Output::discard;
  auto run = vlm::platform::run_process(argv, options);
  // The run is empty when the process could not be run, and a tool that ran may still report
  // failure through its exit code; either ends the whole benchmark rather than timing a failed
  // run.
  if (!run || run->exit_code != 0) fail("this failed (is it installed?): " + argv.front());
}

// Every timed run starts with no dirty pages waiting for the disk.
void settle() { ::sync(); }

void BM_export(benchmark::State& state) {
  settle();
  for (auto _ : state) {
    if (auto written = vlm::archive::export_archive_task(space.archive_folder, space.bundle().string(), std::nullopt);
        !written) {
      fail("export: " + written.error());
    }
    // The write-back happens with the timer stopped, so it counts towards neither this run nor the
    // next. The bundle is left in place for the import runs.
    state.PauseTiming();
    settle();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * space.archived_bytes));
}

void BM_zip(benchmark::State& state) {
  const fs::path packed = space.work / "zip.zip";
  settle();
  for (auto _ : state) {
    // The two paths reach the shell as $0 and $1 instead of being pasted into the script, so
    // spaces or quotes in them need no escaping. The cd makes the entry names relative to the
    // archive folder, and exec replaces the shell with zip.
    run_tool(
        {"/bin/sh", "-c", "cd \"$0\" && exec zip -q -r -6 \"$1\" .", space.archive_folder.string(), packed.string()});
    state.PauseTiming();
    // zip updates an archive that already exists, so a leftover file would make a further run do
    // different work.
    remove_quietly(packed);
    settle();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * space.archived_bytes));
}

void BM_import(benchmark::State& state) {
  const fs::path root = space.work / "import-root";
  settle();
  for (auto _ : state) {
    auto imported = vlm::archive::import_archive_bundle(root, space.bundle().string());
    if (!imported) fail("import: " + imported.error());
    state.PauseTiming();
    // Each import starts without the root folder, so no run meets the archive an earlier one
    // brought in.
    remove_quietly(root);
    settle();
    state.ResumeTiming();
  }
  // The rate counts the archive's own bytes, not the size of the bundle, as the other three
  // benchmarks do, so their throughputs compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * space.archived_bytes));
}

void BM_unzip(benchmark::State& state) {
  const fs::path out = space.work / "unzipped";
  settle();
  for (auto _ : state) {
    run_tool({"unzip", "-q", space.bundle().string(), "-d", out.string()});
    state.PauseTiming();
    // unzip asks before it overwrites files, so the output folder must be gone before another run.
    remove_quietly(out);
    settle();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * space.archived_bytes));
}

class ToolRatioReporter : public benchmark::ConsoleReporter {
 public:
  // Collects the times while the console table is printed. Aggregates and failed runs are left
  // out, and function_name is the name as registered, without the suffixes the library adds for
  // iterations and real time.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_.emplace_back(run.run_name.function_name, run.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\nTool time over ours (our throughput as a share of the tool's; the target is 0.8):\n");
    // With 10 s for the tool and 12.5 s for ours the line shows 0.80; above 1 ours is faster. A
    // pair is skipped when a filter left either side out.
    for (const auto& [pair, ours, theirs] : {std::tuple{"export against zip -r -6", "export/ours", "export/zip"},
                                             std::tuple{"import against unzip", "import/ours", "import/unzip"}}) {
      const auto ours_time = time_of(ours);
      const auto tool_time = time_of(theirs);
      if (ours_time && tool_time && *ours_time > 0) std::printf("  %-28s %6.2f\n", pair, *tool_time / *ours_time);
    }
  }

 private:
  std::optional<double> time_of(const std::string& name) const {
    for (const auto& [run, time] : times_) {
      if (run == name) return time;
    }
    return std::nullopt;
  }

  std::vector<std::pair<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const auto corpus = vlm::bench::prepare_archive_corpus("bundle_bench");
  space.work = corpus.dir / "bundle-work";
  // Clears what an interrupted run may have left, so the archive below is built into an empty
  // place.
  remove_quietly(space.work);
  fs::create_directories(space.work);
  vlm::archive::ArchiveBuildHooks hooks;
  // A fixed timestamp gives the archive folder a known name, and reusing it works because the work
  // folder was just removed.
  hooks.timestamp = [] { return std::string("bundle-bench"); };
  const fs::path archives = space.work / "archives" / std::string(vlm::bench::corpus_udid);
  auto info = vlm::archive::create_archive(corpus.live, archives, vlm::bench::corpus_udid, std::nullopt, hooks);
  if (!info) fail("create_archive: " + info.error());
  space.archive_folder = archives / info->timestamp;
  space.archived_bytes = info->total_bytes;
  std::printf("archive: %s\n  %" PRIu64 " files, %.2f GiB\n", space.archive_folder.c_str(), info->file_count,
              static_cast<double>(space.archived_bytes) / (1024.0 * 1024.0 * 1024.0));

  // Real time is needed because zip and unzip run as child processes, whose work does not show in
  // this process's own CPU time.
  const auto once = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
  };
  // The registration order matters: export/ours creates the bundle that both import benchmarks
  // read. A filter that selects an import run must select this one too.
  once(benchmark::RegisterBenchmark("export/ours", BM_export));
  once(benchmark::RegisterBenchmark("export/zip", BM_zip));
  once(benchmark::RegisterBenchmark("import/ours", BM_import));
  once(benchmark::RegisterBenchmark("import/unzip", BM_unzip));

  ToolRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  // Only the work folder goes; the generated backup beside it stays for later runs.
  remove_quietly(space.work);
  return 0;
}
