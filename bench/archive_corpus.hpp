#pragma once
// The generated live backups the archive benchmarks share, made once into
// <temp>/vlm-archive-bench/<parameters>/ and reused by later runs: by default a large sms.db and
// about 2,500 random attachments of 4 KiB to 50 MiB, 2 GiB; or a phone's shape, tens of thousands
// of files almost all 1–128 KiB with a few videos of 2–30 MiB.

#include <cstddef>
#include <cstdint>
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

// A phone's shape: `files` stored files (sms.db among them) of `bytes` in all, 99.5 % or more of
// them photos and voice notes of 1–128 KiB and the rest videos of 2–30 MiB.
struct PhoneShape {
  std::size_t files = 15'000;
  std::uint64_t bytes = std::uint64_t{512} << 20;
};
ArchiveCorpus prepare_phone_corpus(std::string_view program, const PhoneShape& shape);

}  // namespace vlm::bench
