#pragma once
// Saved summaries beside each backup: ai-summaries.json in a plain backup's folder, or
// ai-summaries.enc (sealed under a key derived from the unlocked class keys) beside an encrypted
// one. One summary per conversation, in the order they were last saved.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/summary_crypto.hpp"
#include "archive/summary_files.hpp"
#include "host/app_handle.hpp"
#include "util/json.hpp"

namespace vlm::ai {

using archive::plain_summary_file_name;
using archive::sealed_summary_file_name;
using archive::summary_file_max_bytes;
// Appended to the file's name when a save finds it unreadable and keeps it aside.
inline constexpr std::string_view unreadable_summary_suffix = ".invalid";

// One saved summary, stored exactly as the page sent it.
struct PersistedSummary {
  std::int64_t chat_id = 0;
  std::string text;
  std::string engine_label;
  bool cloud = false;
  std::int64_t generated_at = 0;  // Unix milliseconds

  friend bool operator==(const PersistedSummary&, const PersistedSummary&) = default;
};

using SummaryList = std::vector<PersistedSummary>;

Json to_json(const PersistedSummary& summary);
Json to_json(const SummaryList& summaries);

// The one reading rule of the command argument and of the file's records: an object with all five
// keys (others ignored, none twice), integers within signed 64 bits with no fraction or exponent.
// The error is the reason alone, in the argument reader's words.
std::expected<PersistedSummary, std::string> decode_persisted_summary(const Json& value);

// Compact JSON of the list, keys in declaration order.
std::expected<std::string, std::string> encode_summaries(const SummaryList& summaries);
// One JSON array of records, white space around it allowed and nothing else.
std::expected<SummaryList, std::string> parse_summaries(std::string_view text);

struct SummaryStore {
  std::filesystem::path folder;
  std::optional<SummaryKey> key;  // present exactly for an encrypted backup opened with its keys
};

// Opens the backup (its failure texts unchanged, the locked one included), resolves its folder and
// derives the key of an encrypted backup.
std::expected<SummaryStore, std::string> summary_store_for(const host::AppHandle& app, std::string_view id);

std::filesystem::path summary_file(const std::filesystem::path& folder, const std::optional<SummaryKey>& key);

// Never fails: a missing, unreadable, undecryptable or unparsable file reads as the empty list.
SummaryList load_summaries(const std::filesystem::path& folder, const std::optional<SummaryKey>& key);

// Replaces the whole file through a temporary name; an empty list removes it.
std::expected<void, std::string> save_summaries(const std::filesystem::path& folder,
                                                const std::optional<SummaryKey>& key, const SummaryList& summaries,
                                                const RandomSource& random = system_random);

// The commands. Save and delete hold the one summary-store lock of the process from before the
// backup is opened until the file is written.
std::expected<void, std::string> save_ai_summary(const host::AppHandle& app, std::string_view id,
                                                 const PersistedSummary& summary);
std::expected<void, std::string> delete_ai_summary(const host::AppHandle& app, std::string_view id,
                                                   std::int64_t chat_id);
SummaryList load_ai_summaries(const host::AppHandle& app, std::string_view id);

}  // namespace vlm::ai
