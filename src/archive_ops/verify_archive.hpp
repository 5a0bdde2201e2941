#pragma once
// Verification of an archive against its checksums.json, with one "verify-progress" event per
// listed file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.hpp"
#include "util/json.hpp"

namespace vlm::archive {

struct VerifyReport {
  bool ok = false;
  bool has_baseline = false;
  std::uint64_t checked = 0;
  std::vector<std::string> changed;  // keys of checksums.json, in its order
  std::vector<std::string> missing;

  bool operator==(const VerifyReport&) const = default;
};

struct VerifyProgress {
  std::string id;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

void to_json(Json& out, const VerifyReport& report);
void to_json(Json& out, const VerifyProgress& progress);

using VerifyProgressSink = std::function<void(const VerifyProgress&)>;

// Hashes every listed file of the archive `id` found first over `roots`. Keys that are not plain
// "/"-separated components are never opened and count as changed; only regular files, reached
// without following links, are hashed. Blocking.
std::expected<VerifyReport, std::string> verify_archive_contents(const std::vector<std::filesystem::path>& roots,
                                                                 std::string_view id,
                                                                 const VerifyProgressSink& progress);

// The command: the connected locations, the work on the blocking pool, the events to the page.
std::expected<VerifyReport, std::string> verify_archive(const host::AppHandle& app, std::string_view id);

}  // namespace vlm::archive
