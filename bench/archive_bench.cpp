// create_archive and verify_archive_contents on a generated live backup of about 2 GiB (a large
// sms.db and thousands of random attachments of 4 KiB to 50 MiB), each beside the system tools
// doing the same reading in the same run, with a warm page cache:
//   create: `cp -r` of the backup folder, then `openssl dgst -sha256` (or `sha256sum`) of the copies;
//   verify: `openssl dgst -sha256` (or `sha256sum`) of the files checksums.json lists.
// After the table it prints each tool run's time over ours (above 1: ours is faster).
//
// The backup is generated once into <temp>/vlm-archive-bench/<parameters>/ and reused by later
// runs; nothing here is part of the test run.

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "archive/create_archive.hpp"
#include "archive/verify_archive.hpp"
#include "archive_corpus.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view udid = vlm::bench::corpus_udid;

struct Corpus {
  fs::path live;
  fs::path work;                     // scratch for the copies, beside the backup on the same volume
  std::uint64_t archived_bytes = 0;  // what an archive copies and hashes
  std::size_t attachments = 0;
  std::optional<vlm::archive::ArchiveInfo> archive;  // one kept for the verification runs
};

Corpus corpus;
int build_counter = 0;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "archive_bench: %s\n", text.c_str());
  std::exit(1);
}

fs::path destination() { return corpus.work / "archives" / std::string(udid); }

vlm::archive::ArchiveBuildHooks hooks() {
  vlm::archive::ArchiveBuildHooks hooks;
  hooks.timestamp = [] { return "bench-" + std::to_string(build_counter++); };
  return hooks;
}

vlm::archive::ArchiveInfo build_archive() {
  auto info = vlm::archive::create_archive(corpus.live, destination(), udid, std::nullopt, hooks());
  if (!info) fail("create_archive: " + info.error());
  return *info;
}

void run_shell(const std::string& script) {
  vlm::platform::ProcessOptions options;
  options.output = vlm::platform::Output::discard;
  auto run = vlm::platform::run_process({"/bin/sh", "-c", script}, options);
  if (!run || run->exit_code != 0) fail("this failed: " + script);
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Every timed copy starts with no dirty pages waiting for the disk, so no run pays for the
// write-back of the one before it.
void settle() { ::sync(); }

void BM_create(benchmark::State& state) {
  settle();
  for (auto _ : state) {
    const auto info = build_archive();
    state.PauseTiming();
    remove_quietly(destination() / info.timestamp);
    settle();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.archived_bytes));
}

// cp -r of the whole folder, then the hashing tool over every copied file.
void BM_copy_then_hash(benchmark::State& state, const char* hasher) {
  const fs::path copy = corpus.work / "copy";
  settle();
  for (auto _ : state) {
    run_shell("cp -r " + quoted(corpus.live) + " " + quoted(copy) + " && cd " + quoted(copy) +
              " && find . -type f -print0 | xargs -0 " + hasher + " > /dev/null");
    state.PauseTiming();
    remove_quietly(copy);
    settle();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.archived_bytes));
}

void BM_verify(benchmark::State& state) {
  const std::string id = std::string(udid) + "@" + corpus.archive->timestamp;
  for (auto _ : state) {
    auto report = vlm::archive::verify_archive_contents({corpus.work}, id, {});
    if (!report || !report->ok) fail("verification did not pass");
    benchmark::DoNotOptimize(report);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.archived_bytes));
}

// The hashing tool over the files checksums.json lists (the archive folder without its two JSON files).
void BM_hash_listed(benchmark::State& state, const char* hasher) {
  const fs::path folder = destination() / corpus.archive->timestamp;
  for (auto _ : state) {
    run_shell("cd " + quoted(folder) +
              " && find . -type f ! -name archive.json ! -name checksums.json -print0 | xargs -0 " + hasher +
              " > /dev/null");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.archived_bytes));
}

// The console table, then each tool run's time over ours in the same group.
class ToolRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      std::string name = run.benchmark_name();
      if (const auto fixed = name.find("/iterations:"); fixed != std::string::npos) name.erase(fixed);
      if (const auto real = name.find("/real_time"); real != std::string::npos) name.erase(real);
      times_.emplace_back(name, run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf(
        "\nTool time over ours (at least 1: ours keeps up; the targets are 1.0 for create against\n"
        "cp + openssl and 0.8 for verify against openssl):\n");
    for (const auto& [name, time] : times_) {
      const auto slash = name.find('/');
      if (name.substr(slash + 1) == "ours") continue;
      const std::string ours = name.substr(0, slash) + "/ours";
      for (const auto& [other, our_time] : times_) {
        if (other == ours && our_time > 0) std::printf("  %-24s %6.2fx\n", name.c_str(), time / our_time);
      }
    }
  }

 private:
  std::vector<std::pair<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const auto generated = vlm::bench::prepare_archive_corpus("archive_bench");
  corpus.live = generated.live;
  corpus.work = generated.dir / "work";
  corpus.attachments = generated.attachments;
  remove_quietly(corpus.work);
  fs::create_directories(corpus.work);
  // Warms the page cache with the source and leaves one archive for the verification runs.
  corpus.archive = build_archive();
  corpus.archived_bytes = corpus.archive->total_bytes;
  std::printf("corpus: %s\n  %zu attachments; an archive copies %" PRIu64 " files, %.2f GiB\n", corpus.live.c_str(),
              corpus.attachments, corpus.archive->file_count,
              static_cast<double>(corpus.archived_bytes) / (1024.0 * 1024.0 * 1024.0));

  const auto timed = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
  };
  timed(benchmark::RegisterBenchmark("create/ours", BM_create));
  timed(benchmark::RegisterBenchmark("create/cp_openssl", BM_copy_then_hash, "openssl dgst -sha256"));
  timed(benchmark::RegisterBenchmark("create/cp_sha256sum", BM_copy_then_hash, "sha256sum"));
  timed(benchmark::RegisterBenchmark("verify/ours", BM_verify));
  timed(benchmark::RegisterBenchmark("verify/openssl", BM_hash_listed, "openssl dgst -sha256"));
  timed(benchmark::RegisterBenchmark("verify/sha256sum", BM_hash_listed, "sha256sum"));

  ToolRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  remove_quietly(corpus.work);
  return 0;
}
