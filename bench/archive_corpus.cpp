/*
 * Builds the live backups that the archive benchmarks read and keeps them between runs. Either
 * entry point first looks for done.txt in a directory named after its parameters and returns at
 * once when it holds a count; otherwise it clears the directory, stages sms.db and random files,
 * passes them to BackupBuilder and writes the live folder. done.txt comes last, so an interrupted
 * run is generated afresh. Sizes and file contents come from one seeded generator, sizes first, so
 * one extra draw changes everything after it. A failure ends the program through fail, which
 * prints the name set at entry.
 */
#include "archive_corpus.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/core.h>

#include "fixtures/backup_builder.hpp"
#include "fixtures/sms_db.hpp"
#include "platform/folders.hpp"

namespace vlm::bench {

namespace {

namespace fs = std::filesystem;

// The seed is part of each corpus's directory name, so a new seed gets a new folder. The sizes
// below are not, so after changing them the default corpus needs another name, or a finished
// folder is reused with the old sizes.
constexpr std::uint64_t seed = 20'241'216;
constexpr std::uint64_t target_bytes = std::uint64_t{2} << 30;
constexpr std::uint64_t smallest = 4 * 1024;
constexpr std::uint64_t largest = 50 * 1024 * 1024;

// Both entry points set this before anything can call fail. It is a view, so the caller's text
// must outlive the generation.
std::string_view program_name = "bench";

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program_name.size()), program_name.data(), text.c_str());
  std::exit(1);
}

// Mostly photos and voice notes of 4 KiB to 1 MiB, one in twenty a video of 1 to 50 MiB, each
// log-uniform, until 2 GiB: about 2,500 files.
std::vector<std::uint64_t> attachment_sizes(std::mt19937_64& random) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // A uniform draw u gives low * (high / low)^u, so each doubling of the size is equally likely:
  // between 4 KiB and 1 MiB, u = 0.5 gives 64 KiB.
  const auto log_uniform = [&](double low, double high) {
    return static_cast<std::uint64_t>(low * std::exp(std::log(high / low) * unit(random)));
  };
  constexpr double mib = 1024.0 * 1024.0;
  std::vector<std::uint64_t> sizes;
  std::uint64_t total = 0;
  while (total < target_bytes) {
    auto size = unit(random) < 0.05 ? log_uniform(mib, static_cast<double>(largest))
                                    : log_uniform(static_cast<double>(smallest), mib);
    // The last file is cut to what is left of the total, but not below 4 KiB. With 1 KiB left it
    // becomes 4 KiB and the total ends 3 KiB over.
    size = std::min(size, std::max(target_bytes - total, smallest));
    sizes.push_back(size);
    total += size;
  }
  return sizes;
}

void write_random_file(const fs::path& path, std::uint64_t size, std::mt19937_64& random) {
  std::vector<std::uint64_t> block(64 * 1024 / 8);
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t written = 0; written < size;) {
    // The whole 64 KiB block is redrawn even when less of it is written, so a 4 KiB file still
    // advances the generator by 8,192 words.
    for (auto& word : block) word = random();
    const auto length = std::min<std::uint64_t>(size - written, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(length));
    written += length;
  }
  // A failed open or write sticks in the stream's state, so one check after the loop covers both.
  if (!out) fail("writing " + path.string());
}

// The phone's sizes: videos of 2–30 MiB take what the small files leave of the total.
std::vector<std::uint64_t> phone_sizes(const PhoneShape& shape, std::uint64_t sms_db_bytes, std::mt19937_64& random) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto log_uniform = [&](double low, double high) {
    return static_cast<std::uint64_t>(low * std::exp(std::log(high / low) * unit(random)));
  };
  constexpr double kib = 1024.0;
  constexpr double mib = 1024.0 * 1024.0;
  const std::size_t count = shape.files - 1;  // sms.db is one of them
  std::vector<std::uint64_t> sizes(count);
  // At most one file in 200 is a video: 15,000 files leave 14,999 beside sms.db and so 74 video
  // slots.
  const std::size_t most_videos = count / 200;
  std::uint64_t total = sms_db_bytes;
  // The small files are drawn first, into the slots after the video slots, because the videos are
  // sized by what these leave of the total.
  for (std::size_t i = most_videos; i < count; ++i) {
    sizes[i] = log_uniform(kib, 128 * kib);
    total += sizes[i];
  }
  std::size_t videos = 0;
  // Stops once the total is reached, which also keeps the unsigned subtraction below from
  // wrapping. The 2 MiB floor keeps the last video in the video range, so the total can end up to
  // 2 MiB over.
  for (; videos < most_videos && total < shape.bytes; ++videos) {
    sizes[videos] = std::min(log_uniform(2 * mib, 30 * mib), std::max<std::uint64_t>(shape.bytes - total, 2 << 20));
    total += sizes[videos];
  }
  // Fewer videos than allowed: the rest are small files too.
  for (std::size_t i = videos; i < most_videos; ++i) sizes[i] = log_uniform(kib, 128 * kib);
  // Without this the videos would all sit at the lowest indexes, and the index decides each
  // attachment's path.
  std::shuffle(sizes.begin(), sizes.end(), random);
  return sizes;
}

}  // namespace

ArchiveCorpus prepare_phone_corpus(std::string_view program, const PhoneShape& shape) {
  program_name = program;
  ArchiveCorpus corpus;
  // For 15,000 files of 512 MiB the name is phone-15000-512m-s20241216. The shift drops anything
  // below a MiB, so shapes that differ by less share a folder.
  corpus.dir = vlm::platform::temp_dir() / "vlm-archive-bench" /
               fmt::format("phone-{}-{}m-s{}", shape.files, shape.bytes >> 20, seed);
  const fs::path& dir = corpus.dir;
  corpus.live = dir / "backup" / std::string(corpus_udid);
  const fs::path done = dir / "done.txt";
  // A missing, empty or unreadable done.txt fails the extraction and falls through to a full
  // regeneration.
  if (std::ifstream in(done); in && in >> corpus.attachments) return corpus;
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fs::create_directories(dir / "staging");
  std::fprintf(stderr, "%.*s: generating a live backup of %zu files, %" PRIu64 " MiB into %s\n",
               static_cast<int>(program.size()), program.data(), shape.files, shape.bytes >> 20, dir.c_str());

  vlm::fixtures::LargeSmsDbOptions options;
  options.message_count = 50'000;
  options.chat_count = 500;
  options.large_chat_messages = 5'000;
  const auto summary = vlm::fixtures::write_large_sms_db(dir / "staging" / "sms.db", options, seed);
  if (!summary) fail("generating sms.db: " + summary.error());

  vlm::fixtures::BackupBuilder builder;
  builder.udid(std::string(corpus_udid)).seed(seed);
  builder.add_file_from(std::string(vlm::fixtures::home_domain), std::string(vlm::fixtures::sms_db_path),
                        dir / "staging" / "sms.db");
  std::mt19937_64 random(seed);
  // sms.db must already be in staging, since its size counts towards the shape's total.
  const auto sizes = phone_sizes(shape, fs::file_size(dir / "staging" / "sms.db"), random);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // GCC 12 sees an overlapping copy inside std::string's operator+ here, which cannot happen (a
    // false positive of its -Wrestrict, fixed in GCC 13).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    const fs::path staged = dir / "staging" / ("a" + std::to_string(i));
#pragma GCC diagnostic pop
    write_random_file(staged, sizes[i], random);
    char below[96];
    // Index 300 gives 2c/00/A000300/IMG_0300.HEIC. The first two parts repeat, but the full index
    // in the third keeps each path unique. Only sizes drawn as videos reach 2 MiB, so the
    // extension follows the kind.
    std::snprintf(below, sizeof below, "%02zx/%02zu/A%06zu/IMG_%04zu.%s", i % 256, i % 100, i, i,
                  sizes[i] >= (2U << 20) ? "MOV" : "HEIC");
    builder.add_file_from(std::string(vlm::fixtures::media_domain),
                          std::string(vlm::fixtures::attachments_folder) + below, staged);
  }
  if (auto written = builder.write(corpus.live); !written) fail("writing the backup: " + written.error());
  fs::remove_all(dir / "staging", ignored);
  corpus.attachments = sizes.size();
  // Written only after the backup is complete, as this file is what lets later runs skip the
  // generation.
  std::ofstream(done) << corpus.attachments;
  return corpus;
}

ArchiveCorpus prepare_archive_corpus(std::string_view program) {
  program_name = program;
  ArchiveCorpus corpus;
  corpus.dir = vlm::platform::temp_dir() / "vlm-archive-bench" / ("v2-s" + std::to_string(seed));
  const fs::path& dir = corpus.dir;
  corpus.live = dir / "backup" / std::string(corpus_udid);
  const fs::path done = dir / "done.txt";
  if (std::ifstream in(done); in && in >> corpus.attachments) return corpus;
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  fs::create_directories(dir / "staging");
  std::fprintf(stderr, "%.*s: generating a 2 GiB live backup into %s\n", static_cast<int>(program.size()),
               program.data(), dir.c_str());

  vlm::fixtures::LargeSmsDbOptions options;
  options.message_count = 300'000;
  options.chat_count = 2'000;
  options.large_chat_messages = 30'000;
  const auto summary = vlm::fixtures::write_large_sms_db(dir / "staging" / "sms.db", options, seed);
  if (!summary) fail("generating sms.db: " + summary.error());

  vlm::fixtures::BackupBuilder builder;
  builder.udid(std::string(corpus_udid)).seed(seed);
  builder.add_file_from(std::string(vlm::fixtures::home_domain), std::string(vlm::fixtures::sms_db_path),
                        dir / "staging" / "sms.db");
  std::mt19937_64 random(seed);
  // The 2 GiB target covers the attachments alone; sms.db and the file outside the selection come
  // on top of it.
  const auto sizes = attachment_sizes(random);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // GCC 12 sees an overlapping copy inside std::string's operator+ here, which cannot happen (a
    // false positive of its -Wrestrict, fixed in GCC 13).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    const fs::path staged = dir / "staging" / ("a" + std::to_string(i));
#pragma GCC diagnostic pop
    write_random_file(staged, sizes[i], random);
    char below[96];
    std::snprintf(below, sizeof below, "%02zx/%02zu/A%06zu/IMG_%04zu.HEIC", i % 256, i % 100, i, i);
    builder.add_file_from(std::string(vlm::fixtures::media_domain),
                          std::string(vlm::fixtures::attachments_folder) + below, staged);
  }
  // A file outside the selection, which the archive leaves behind.
  builder.add_file("AppDomain-com.example", "Documents/big.bin", vlm::fixtures::Bytes(8 * 1024 * 1024, 7));
  if (auto written = builder.write(corpus.live); !written) fail("writing the backup: " + written.error());
  fs::remove_all(dir / "staging", ignored);
  // Counts the attachments only, without sms.db or big.bin. A reused corpus reads the same number
  // back from done.txt.
  corpus.attachments = sizes.size();
  std::ofstream(done) << corpus.attachments;
  return corpus;
}

}  // namespace vlm::bench
