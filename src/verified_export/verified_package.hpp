#pragma once
// The first stage of a verified export: reads the backup and fills a fresh staging folder with the
// attachment copies, conversation.json, transcript.pdf and manifest.json.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/app_handle.hpp"

namespace vlm::exporting {

struct VerifiedPackage {
  std::filesystem::path staging_dir;
  std::string manifest_sha256;                                        // 64 lower-case hex digits
  std::vector<std::pair<std::string, std::string>> certificate_rows;  // the six (label, value) rows
  std::array<std::uint8_t, 32> manifest_digest{};
  std::uint64_t message_count = 0;
  std::uint64_t conversation_count = 0;
};

struct PackageOptions {
  // Unix milliseconds now: names the staging folder and gives exported_at.
  std::function<std::int64_t()> now_ms;
  // Told, at the end of a build, how long each phase took: "messages" (opening and reading),
  // "copies" (attachment copies and their digests), "documents" (the JSON files and the transcript).
  std::function<void(std::string_view phase, std::chrono::nanoseconds spent)> on_phase;
};

std::int64_t system_now_ms();

// Removes the staging folders that builds of ended processes left in the private temporary
// folders: they hold decrypted messages and attachments.
void purge_leftover_staging_dirs();

// Creates "vlm-vexport-<pid>-<ms>" in `parent`, exclusively, with its attachments folder; when the
// name is taken (two builds in one millisecond) "-1", "-2", … is appended. Error: the system's text.
std::expected<std::filesystem::path, std::string> create_staging_dir(const std::filesystem::path& parent,
                                                                     std::int64_t now_ms);

// Builds the package of one conversation (chat_id) or of every conversation. On failure the
// staging folder is removed and the underlying error's text returned unchanged.
std::expected<VerifiedPackage, std::string> build_verified_package(const host::AppHandle& app, std::string_view id,
                                                                   std::optional<std::int64_t> chat_id,
                                                                   const std::optional<std::string>& label,
                                                                   const PackageOptions& options = {});

}  // namespace vlm::exporting
