#pragma once
// The generated live backup the archive benchmarks share: a large sms.db and thousands of random
// attachments of 4 KiB to 50 MiB, about 2 GiB, made once into <temp>/vlm-archive-bench/<parameters>/
// and reused by later runs.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace vlm::bench {

inline constexpr std::string_view corpus_udid = "00008030-00BE0C0FFEE00001";

struct ArchiveCorpus {
  std::filesystem::path dir;   // holds the backup; scratch folders go beside it, on the same volume
  std::filesystem::path live;  // the live backup folder
  std::size_t attachments = 0;
};

// Generates the backup when an earlier run has not; prints why and exits on failure.
ArchiveCorpus prepare_archive_corpus(std::string_view program);

}  // namespace vlm::bench
