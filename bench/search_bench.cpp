// Message search on a generated backup of 1,000,000 messages (VLM_SEARCH_BENCH_MESSAGES sets
// another count): the index build beside a bare FTS5 trigram build of the same texts, and each kind
// of query (short ones included) searched with the index, row by row, and by the search as first written
// (tests/messages/reference_readers.cpp), in the same run. After the usual table it prints, per
// query, how many times faster the indexed search is than the full scan and than the reference.
//
// The generated vocabulary has no rare word, so a handful of messages get one appended before the
// backup is written.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "backup/open_backup.hpp"
#include "fixtures/backup_builder.hpp"
#include "fixtures/sms_db.hpp"
#include "messages/backup_databases.hpp"
#include "messages/search.hpp"
#include "messages/search_cache.hpp"
#include "messages/search_index.hpp"
#include "ratio_reporter.hpp"
#include "reference_readers.hpp"

namespace {

namespace fs = std::filesystem;
using vlm::messages::SearchFilters;

const std::string indexed_tag = "/indexed";
const std::string scan_tag = "/scan";
const std::string reference_tag = "/reference";
constexpr std::string_view rare_word = "xylophone";
constexpr std::int64_t rare_every = 50'000;  // 20 messages of the million

// Seconds since 2001 of the generator's first message, and its mean step.
constexpr std::int64_t first_seconds = 500'000'000;
constexpr std::int64_t apple_epoch_ms = 978'307'200'000;

struct Corpus {
  fs::path root;
  std::optional<vlm::backup::OpenBackup> backup;
  std::int64_t messages = 0;
};

Corpus& corpus() {
  static Corpus shared;
  return shared;
}

void set_threshold(bool indexed) { ::setenv("VELMARINTH_FTS_MIN", indexed ? "0" : "9223372036854775807", 1); }

bool prepare_corpus(std::int64_t message_count) {
  Corpus& c = corpus();
  std::string pattern = (fs::temp_directory_path() / "vlm-search-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  c.root = pattern;
  fs::create_directories(c.root / "tmp");
  // The index cache lives below the temporary folder: keep it inside the bench's own tree.
  ::setenv("TMPDIR", (c.root / "tmp").c_str(), 1);

  const fs::path generated = c.root / "sms.db";
  vlm::fixtures::LargeSmsDbOptions options;
  options.message_count = message_count;
  options.large_chat_messages = message_count / 10;
  auto summary = vlm::fixtures::write_large_sms_db(generated, options, 2024);
  if (!summary) {
    std::fprintf(stderr, "search_bench: %s\n", summary.error().c_str());
    return false;
  }
  c.messages = summary->message_count;

  sqlite3* db = nullptr;
  if (sqlite3_open(generated.c_str(), &db) != SQLITE_OK) return false;
  const std::string rare = "UPDATE message SET text = text || ' " + std::string(rare_word) +
                           "' WHERE text IS NOT NULL AND ROWID % " + std::to_string(rare_every) + " = 7";
  const bool updated = sqlite3_exec(db, rare.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  if (!updated) return false;

  vlm::fixtures::BackupBuilder builder;
  builder.udid("00008030-0000BE0C00000001").ios_version("17.5.1");
  builder.add_file_from(std::string(vlm::fixtures::home_domain), std::string(vlm::fixtures::sms_db_path), generated);
  auto written = builder.write(c.root / "backup");
  if (!written) {
    std::fprintf(stderr, "search_bench: %s\n", written.error().c_str());
    return false;
  }
  fs::remove(generated);
  auto opened = vlm::backup::open_backup_dir(written->dir, std::nullopt);
  if (!opened) {
    std::fprintf(stderr, "search_bench: %s\n", opened.error().c_str());
    return false;
  }
  c.backup.emplace(std::move(*opened));

  // Searches measured with the index find it in place; index_build measures the build itself.
  auto sms_db = vlm::messages::open_message_db(*c.backup);
  if (!sms_db) return false;
  set_threshold(true);
  auto index = vlm::messages::ensure_search_index(*c.backup, *sms_db);
  if (!index || !*index) {
    std::fprintf(stderr, "search_bench: no index: %s\n", index ? "below the threshold" : index.error().c_str());
    return false;
  }
  return true;
}

void index_build(benchmark::State& state) {
  const auto& backup = *corpus().backup;
  auto db = vlm::messages::open_message_db(backup);
  if (!db) {
    state.SkipWithError(db.error().c_str());
    return;
  }
  set_threshold(true);
  for (auto _ : state) {
    state.PauseTiming();
    if (auto cache = vlm::messages::search_cache_dir()) std::filesystem::remove_all(*cache);
    state.ResumeTiming();
    auto index = vlm::messages::ensure_search_index(backup, *db);
    if (!index || !*index) {
      state.SkipWithError(index ? "no index" : index.error().c_str());
      return;
    }
  }
  state.counters["messages"] = static_cast<double>(corpus().messages);
}

// The plain way to the same index: one INSERT … SELECT of the lower-cased texts into an FTS5
// trigram table of a fresh file, journal and syncs off, as the build sets them.
void index_build_bare(benchmark::State& state) {
  auto source =
      vlm::backup::find_backup_file(*corpus().backup, vlm::backup::home_domain, vlm::backup::sms_db_relative_path);
  if (!source || !*source) {
    state.SkipWithError("no sms.db");
    return;
  }
  const fs::path file = corpus().root / "bare-index.db";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(file);
    state.ResumeTiming();
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
      state.SkipWithError("cannot create the bare index");
      sqlite3_close(db);
      return;
    }
    const std::string sql = "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; ATTACH 'file:" + (*source)->string() +
                            "?immutable=1' AS src;"
                            "CREATE VIRTUAL TABLE msgs USING fts5(body, tokenize = 'trigram');"
                            "BEGIN; INSERT INTO msgs (rowid, body) SELECT ROWID, lower(text) FROM src.message "
                            "WHERE text IS NOT NULL AND text != ''; COMMIT;";
    char* error = nullptr;
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    sqlite3_close(db);
    if (result != SQLITE_OK) {
      state.SkipWithError(error != nullptr ? error : "bare index build failed");
      sqlite3_free(error);
      return;
    }
  }
  fs::remove(file);
  state.counters["messages"] = static_cast<double>(corpus().messages);
}

void search(benchmark::State& state, std::string query, SearchFilters filters, bool indexed, bool reference) {
  const auto& backup = *corpus().backup;
  set_threshold(indexed);
  std::size_t hits = 0;
  for (auto _ : state) {
    auto found = reference ? vlm::messages::reference::reference_message_search(backup, query, filters)
                           : vlm::messages::run_message_search(backup, query, filters);
    if (!found) {
      state.SkipWithError(found.error().c_str());
      return;
    }
    hits = found->size();
    benchmark::DoNotOptimize(found->data());
  }
  state.counters["hits"] = static_cast<double>(hits);
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t message_count = 1'000'000;
  if (const char* count = std::getenv("VLM_SEARCH_BENCH_MESSAGES")) message_count = std::atoll(count);
  if (!prepare_corpus(message_count)) {
    std::fprintf(stderr, "search_bench: cannot prepare the generated backup\n");
    return 1;
  }

  // About a month of the generated timeline, somewhere in its middle.
  const std::int64_t month_from = apple_epoch_ms + (first_seconds + 60'000'000) * 1000;
  const std::int64_t month_to = month_from + 30LL * 24 * 3600 * 1000;
  struct Query {
    std::string name;
    std::string text;
    SearchFilters filters;
  };
  const std::vector<Query> queries = {
      {"common_word", "meeting", {}},
      {"rare_word", std::string(rare_word), {}},
      {"three_characters", "caf", {}},
      {"word_in_a_month", "deadline", {.from_ms = month_from, .to_ms = month_to}},
      // Too short for trigrams: served from the folded texts the index keeps. The last three
      // find nothing, so every text is looked at.
      {"one_character", "x", {}},
      {"two_characters", "zq", {}},
      {"one_emoji", "\U0001F389", {}},
      {"two_cjk_characters", "\u4F60\u597D", {}},
  };

  benchmark::RegisterBenchmark(("index_build" + std::string(indexed_tag)).c_str(), index_build)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("index_build/bare_fts5", index_build_bare)->Iterations(3)->Unit(benchmark::kMillisecond);
  for (const auto& query : queries) {
    benchmark::RegisterBenchmark(("search/" + query.name + indexed_tag).c_str(), search, query.text, query.filters,
                                 true, false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("search/" + query.name + scan_tag).c_str(), search, query.text, query.filters, false,
                                 false)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("search/" + query.name + reference_tag).c_str(), search, query.text, query.filters,
                                 true, true)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vlm::bench::RatioReporter reporter({
      .heading = "speed-up of the indexed search over the full scan (scan time / indexed time):",
      .tag = indexed_tag,
      .other_tag = scan_tag,
      .tagged_over_other = false,
      .ratio_width = 8,
      .ignore_fixed_iterations = true,
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  reporter.print_ratios({
      .heading = "speed-up of the indexed search over the indexed search as first written (reference / indexed):",
      .tag = indexed_tag,
      .other_tag = reference_tag,
      .tagged_over_other = false,
      .ratio_width = 8,
      .ignore_fixed_iterations = true,
  });
  reporter.print_ratios({
      .heading = "cost of the index build over a bare FTS5 trigram build of the same texts (build / bare):",
      .tag = indexed_tag,
      .other_tag = "/bare_fts5",
      .tagged_over_other = true,
      .ratio_width = 8,
      .ignore_fixed_iterations = true,
  });
  benchmark::Shutdown();

  if (std::getenv("VLM_SEARCH_BENCH_KEEP") != nullptr) {
    // For whole-process runs on the same backup (bench/invoke_bench.py --search-backup).
    std::printf("search_bench: the generated backup stays at %s\n", (corpus().root / "backup").c_str());
    return 0;
  }
  std::error_code ignored;
  fs::remove_all(corpus().root, ignored);
  return 0;
}
