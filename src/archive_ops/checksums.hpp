#pragma once
// checksums.json, the digest of every file an archive holds: written by the archive build, read
// back by the verification and by the bundle import.

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace vlm::archive {

// Larger checksums.json files are refused unread; one of 300,000 files holds about 30 MB.
inline constexpr std::size_t checksums_max_bytes = 256 * 1024 * 1024;

// checksums.json: SHA-256 digests by path relative to the archive folder ("/"-separated). The map
// keeps the keys in byte order, the order in which the file lists them.
struct Checksums {
  std::string algo = "sha256";
  std::map<std::string, std::string> files;

  bool operator==(const Checksums&) const = default;
};

std::string encode_checksums(const Checksums& checksums);
// `algo` and `files` required (each once), other members skipped, every digest a string.
std::expected<Checksums, std::string> parse_checksums(std::string_view text);

}  // namespace vlm::archive
