// archive_backup and verify_archive as the user meets them, whole `vlm-invoke` processes, on a
// generated live backup, each beside the system tools doing the same reading in the same run, with a
// warm page cache; the figure is the CPU time of the whole process and its children:
//   create: `cp -r` of the backup folder, then `openssl dgst -sha256` (or `sha256sum`) of the copies;
//   verify: `openssl dgst -sha256` (or `sha256sum`) of the files checksums.json lists.
// After the table it prints each tool run's CPU time over ours (above 1: ours takes less).
//
// --shape=default: a large sms.db and about 2,500 attachments of 4 KiB to 50 MiB, 2 GiB;
// --shape=15k: a phone's 15,000 files, 512 MiB; --shape=30k: 30,000 files, 2 GiB (99.5 % of the
// files 1–128 KiB, a few videos of 2–30 MiB). Each backup is generated once into
// <temp>/vlm-archive-bench/<parameters>/ and reused by later runs; nothing here is part of the test run.

#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "archive_corpus.hpp"
#include "platform/process.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view udid = vlm::bench::corpus_udid;

struct Corpus {
  fs::path root;  // the storage location: the live backup and archives/ below it
  fs::path work;  // scratch for the tools' copies, beside the backup on the same volume
  std::vector<std::pair<std::string, std::string>> environment;  // the application's folders
  std::string archive_id;                                        // one kept for the verification runs
  fs::path archive;
  std::uint64_t archived_bytes = 0;  // what an archive copies and hashes
};

Corpus corpus;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "archive_bench: %s\n", text.c_str());
  std::exit(1);
}

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the command and gives the CPU time it and its children took.
double timed_run(const std::vector<std::string>& argv, std::string* output = nullptr) {
  vlm::platform::ProcessOptions options;
  options.output = output ? vlm::platform::Output::capture : vlm::platform::Output::discard;
  options.environment = corpus.environment;
  const double before = children_cpu_seconds();
  auto run = vlm::platform::run_process(argv, options);
  const double cpu = children_cpu_seconds() - before;
  if (!run || run->exit_code != 0) fail("this failed: " + argv.back() + (run ? "\n" + run->standard_error : ""));
  if (output) *output = run->standard_output;
  return cpu;
}

double shell(const std::string& script) { return timed_run({"/bin/sh", "-c", script}); }

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Every timed copy starts with no dirty pages waiting for the disk, so no run pays for the
// write-back of the one before it.
void settle() { ::sync(); }

// One command through the real dispatcher; the answer's value.
vlm::Json invoke(std::string_view command, const vlm::Json& arguments, double* cpu) {
  std::string output;
  const double spent = timed_run({VLM_INVOKE, std::string(command), vlm::util::to_compact_json(arguments)}, &output);
  if (cpu) *cpu = spent;
  // Events come first, one line each; the answer is the last line.
  const auto last = output.find_last_of('\n', output.size() >= 2 ? output.size() - 2 : 0);
  auto answer = vlm::util::parse_json(last == std::string::npos ? output : output.substr(last + 1));
  if (!answer || !answer->contains("ok") || !(*answer)["ok"].get<bool>()) fail(std::string(command) + ": " + output);
  return (*answer)["value"];
}

vlm::Json build_archive(double* cpu) { return invoke("archive_backup", {{"udid", udid}}, cpu); }

void BM_create(benchmark::State& state) {
  settle();
  for (auto _ : state) {
    double cpu = 0;
    const auto info = build_archive(&cpu);
    state.SetIterationTime(cpu);
    state.PauseTiming();
    remove_quietly(corpus.root / "archives" / std::string(udid) / info["timestamp"].get<std::string>());
    settle();
    // The next archive needs a timestamp of its own.
    ::sleep(1);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.archived_bytes));
}

// cp -r of the whole folder, then the hashing tool over every copied file.
void BM_copy_then_hash(benchmark::State& state, const char* hasher) {
  const fs::path copy = corpus.work / "copy";
  settle();
  for (auto _ : state) {
    state.SetIterationTime(shell("cp -r " + quoted(corpus.root / std::string(udid)) + " " + quoted(copy) + " && cd " +
                                 quoted(copy) + " && find . -type f -print0 | xargs -0 " + hasher + " > /dev/null"));
    state.PauseTiming();
    remove_quietly(copy);
    settle();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.archived_bytes));
}

void BM_verify(benchmark::State& state) {
  for (auto _ : state) {
    double cpu = 0;
    const auto report = invoke("verify_archive", {{"id", corpus.archive_id}}, &cpu);
    if (!report["ok"].get<bool>()) fail("verification did not pass");
    state.SetIterationTime(cpu);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.archived_bytes));
}

// The hashing tool over the files checksums.json lists (the archive folder without its two JSON files).
void BM_hash_listed(benchmark::State& state, const char* hasher) {
  for (auto _ : state) {
    state.SetIterationTime(shell("cd " + quoted(corpus.archive) +
                                 " && find . -type f ! -name archive.json ! -name checksums.json -print0 | xargs -0 " +
                                 hasher + " > /dev/null"));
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
      name.erase(std::min(name.find("/iterations:"), name.find("/manual_time")));
      times_.emplace_back(name, run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf(
        "\nOur CPU time over the tools' (at most 1.0 for create against cp + openssl and 1.1 for verify\n"
        "against openssl are the targets):\n");
    for (const auto& [name, time] : times_) {
      const auto slash = name.find('/');
      if (name.substr(slash + 1) == "ours") continue;
      const std::string ours = name.substr(0, slash) + "/ours";
      for (const auto& [other, our_time] : times_) {
        if (other == ours && time > 0) std::printf("  ours / %-22s %6.2fx\n", name.c_str(), our_time / time);
      }
    }
  }

 private:
  std::vector<std::pair<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string shape = "default";
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--shape=", 8) == 0) {
      shape = argv[i] + 8;
    } else {
      arguments.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;

  vlm::bench::ArchiveCorpus generated;
  if (shape == "default") {
    generated = vlm::bench::prepare_archive_corpus("archive_bench");
  } else if (shape == "15k") {
    generated = vlm::bench::prepare_phone_corpus("archive_bench", {15'000, std::uint64_t{512} << 20});
  } else if (shape == "30k") {
    generated = vlm::bench::prepare_phone_corpus("archive_bench", {30'000, std::uint64_t{2} << 30});
  } else {
    fail("--shape is default, 15k or 30k");
  }
  corpus.root = generated.live.parent_path();
  corpus.work = generated.dir / "work";
  remove_quietly(corpus.work);
  remove_quietly(corpus.root / "archives");
  fs::create_directories(corpus.work / "tmp");
  fs::create_directories(corpus.work / "config" / "com.velmarinth.app");
  {
    vlm::Json settings = {{"locations", {corpus.root.string()}},
                          {"default_location", corpus.root.string()},
                          {"device_locations", vlm::Json::object()}};
    std::FILE* file = std::fopen((corpus.work / "config" / "com.velmarinth.app" / "settings.json").c_str(), "w");
    if (file == nullptr) fail("writing the settings");
    std::fputs(vlm::util::to_pretty_json(settings).c_str(), file);
    std::fclose(file);
  }
  corpus.environment = {{"XDG_CONFIG_HOME", (corpus.work / "config").string()},
                        {"TMPDIR", (corpus.work / "tmp").string()},
                        {"HOME", corpus.work.string()}};
  // Warms the page cache with the source and leaves one archive for the verification runs.
  double cpu = 0;
  const auto info = build_archive(&cpu);
  corpus.archive_id = info["id"].get<std::string>();
  corpus.archive = corpus.root / "archives" / std::string(udid) / info["timestamp"].get<std::string>();
  corpus.archived_bytes = info["total_bytes"].get<std::uint64_t>();
  ::sleep(1);
  std::printf("corpus: %s\n  an archive copies %" PRIu64 " files, %.2f GiB\n", generated.live.c_str(),
              info["file_count"].get<std::uint64_t>(),
              static_cast<double>(corpus.archived_bytes) / (1024.0 * 1024.0 * 1024.0));

  const auto timed = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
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
  remove_quietly(corpus.root / "archives");
  return 0;
}
