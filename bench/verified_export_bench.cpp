// create_verified_export of a 100,000-message conversation with 10,000 attachments (about 1 GiB of
// incompressible bytes, 4–200 KiB each), and of a 10,000-message one with 1,000, from a generated
// backup, the authority refused, beside `zip -r -6` packing the same staged files in the same run.
// The export's phases (reading the messages, the copies and their digests, the documents, the ZIP)
// are printed as counters, and the ratio line says how many times zip's time the whole export takes.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "fixtures/backup_builder.hpp"
#include "fixtures/sms_db.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/headless_host.hpp"
#include "support/storage_sandbox.hpp"
#include "verified_export/verified_export.hpp"
#include "verified_export/verified_finish.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vlm;

double last_ratio = 0;
double last_zip = 0;
double last_ours = 0;
constexpr std::string_view udid = "00008030-00BE0CC0FFEE0001";

struct Fixture {
  testing::StorageSandbox sandbox{"vlm-vexport-bench"};
  testing::HeadlessApp app = testing::HeadlessApp::create();
  std::uint64_t attachment_bytes = 0;
  std::int64_t attachments = 0;
};

std::vector<std::string> attachment_names(const fs::path& db) {
  std::vector<std::string> names;
  sqlite3* connection = nullptr;
  sqlite3_open_v2(db.c_str(), &connection, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(connection, "SELECT filename FROM attachment ORDER BY ROWID", -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  sqlite3_finalize(statement);
  sqlite3_close(connection);
  return names;
}

// A backup whose large conversation holds `messages` messages, one in ten with an attachment.
Fixture& fixture(std::int64_t messages) {
  static std::map<std::int64_t, Fixture*> made_for;
  Fixture*& made = made_for[messages];
  if (made != nullptr) return *made;
  made = [messages] {
    auto* f = new Fixture;
    const fs::path scratch = f->sandbox.root() / "scratch";
    fs::create_directories(scratch);
    fixtures::LargeSmsDbOptions options;
    // The generator wants a second chat: it gets the few messages beyond the large one's.
    options.message_count = messages + 10;
    options.chat_count = 2;
    options.large_chat_messages = messages;
    options.attachment_percent = 10;
    const fs::path db = scratch / "sms.db";
    auto summary = fixtures::write_large_sms_db(db, options, 2026);
    if (!summary) throw std::runtime_error(summary.error());
    f->attachments = summary->attachment_count;
    fixtures::BackupBuilder builder;
    builder.udid(std::string(udid)).seed(3);
    builder.add_sms_db(testing::read_bytes(db));
    std::mt19937_64 random(77);
    std::vector<char> bytes;
    std::size_t index = 0;
    for (const auto& name : attachment_names(db)) {
      const auto relative = fixtures::attachment_relative_path(name);
      if (!relative) continue;
      bytes.resize(4096 + random() % (200 * 1024 - 4096 + 1));
      for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
      }
      const fs::path file = scratch / fmt::format("{}.bin", index++);
      std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      f->attachment_bytes += bytes.size();
      builder.add_file_from("MediaDomain", *relative, file);
    }
    if (auto written = builder.write(f->sandbox.live_dir(udid)); !written) throw std::runtime_error(written.error());
    fs::remove_all(scratch);
    return f;
  }();
  return *made;
}

double seconds(std::chrono::nanoseconds spent) { return std::chrono::duration<double>(spent).count(); }

// One export with its phases; the staged files are left for zip to pack afterwards.
void verified_export(benchmark::State& state) {
  Fixture& f = fixture(state.range(0));
  for (auto _ : state) {
    std::map<std::string, double> phases;
    exporting::PackageOptions options;
    options.on_phase = [&](std::string_view phase, std::chrono::nanoseconds spent) {
      phases[std::string(phase)] = seconds(spent);
    };
    const auto start = std::chrono::steady_clock::now();
    auto package = exporting::build_verified_package(f.app.handle, udid, std::nullopt, std::nullopt, options);
    if (!package) {
      state.SkipWithError(package.error().c_str());
      return;
    }
    // The refused authority: a closed port on this machine.
    exporting::TimestampAuthority refused{"http://127.0.0.1:1/tsr"};
    const bool stamped = exporting::request_timestamp(refused, package->manifest_digest).has_value();
    const auto zip_start = std::chrono::steady_clock::now();
    const fs::path dest = f.sandbox.root() / "export.zip";
    auto finished = exporting::finish_verified_package(*package, stamped, dest, std::time(nullptr));
    const auto end = std::chrono::steady_clock::now();
    if (!finished) {
      state.SkipWithError(finished.error().c_str());
      return;
    }
    state.SetIterationTime(seconds(end - start));
    state.counters["messages_s"] = phases["messages"];
    state.counters["copies_s"] = phases["copies"];
    state.counters["documents_s"] = phases["documents"];
    state.counters["zip_s"] = seconds(end - zip_start);
    state.counters["zip_MBps"] = static_cast<double>(fs::file_size(dest)) / 1e6 / seconds(end - zip_start);
    state.counters["package_MB"] = static_cast<double>(fs::file_size(dest)) / 1e6;
    state.counters["attachments"] = static_cast<double>(f.attachments);

    // zip -r -6 of the very files the export staged, packed now while they are still there.
    const fs::path reference = f.sandbox.root() / "reference.zip";
    platform::ProcessOptions run;
    run.timeout = std::chrono::hours(1);
    const auto zip_begin = std::chrono::steady_clock::now();
    auto zipped = platform::run_process(
        {"/bin/sh", "-c", "cd \"$0\" && exec zip -q -r -6 \"$1\" .", package->staging_dir.string(), reference.string()},
        run);
    const auto zip_end = std::chrono::steady_clock::now();
    if (!zipped || !zipped->success()) {
      state.SkipWithError("zip failed (is it installed?)");
      return;
    }
    const double reference_seconds = seconds(zip_end - zip_begin);
    state.counters["zip_ref_s"] = reference_seconds;
    state.counters["ratio_to_zip"] = seconds(end - start) / reference_seconds;
    last_ratio = seconds(end - start) / reference_seconds;
    last_zip = reference_seconds;
    last_ours = seconds(end - start);
    fs::remove_all(package->staging_dir);
    fs::remove(dest);
    fs::remove(reference);
  }
}

}  // namespace

BENCHMARK(verified_export)
    ->Name("verified_export/100k_messages_10k_attachments")
    ->Arg(100'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
// The size at which the transcript's share of the time is largest beside the copies.
BENCHMARK(verified_export)
    ->Name("verified_export/10k_messages_1k_attachments")
    ->Arg(10'000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (last_zip > 0) {
    std::printf("\ncreate_verified_export %.2f s, zip -r -6 of the same staged files %.2f s: %.2fx zip's time\n",
                last_ours, last_zip, last_ratio);
  }
  benchmark::Shutdown();
  return 0;
}
