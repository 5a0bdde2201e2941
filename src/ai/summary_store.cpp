/*
 * Keeps a backup's AI summaries in one JSON file in its folder, sealed if the opened backup
 * carries decryption keys and plain if not. Each command first gets folder and key from
 * summary_store_for; whether a key is present then decides both the file name and the sealing.
 * Save and delete read the list, change it in memory and rewrite the file whole, holding a folder
 * lock from the read to the end of the write. Loading turns a failure into an empty list, whereas
 * saving tells an absent file from an unreadable one, so that the unreadable one can be kept aside
 * first.
 */
#include "ai/summary_store.hpp"

#include <set>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "archive/backup_dirs.hpp"
#include "backup/open_backup.hpp"
#include "platform/folders.hpp"
#include "util/atomic_file.hpp"
#include "util/file_lock.hpp"
#include "util/json_decode.hpp"

namespace vlm::ai {

namespace fs = std::filesystem;

namespace {

// The writer and the decoder share these names, and they are the file format: renaming one makes
// records already on disk fail with a missing field, so their whole file reads as unreadable.
constexpr const char* key_chat_id = "chat_id";
constexpr const char* key_text = "text";
constexpr const char* key_engine_label = "engine_label";
constexpr const char* key_cloud = "cloud";
constexpr const char* key_generated_at = "generated_at";

// What the store itself can write within the size cap: the shortest summary it writes, repeated up
// to the cap, each one object of five values. Nesting beyond a few levels is never written.
constexpr std::string_view shortest_summary =
    R"({"chat_id":0,"text":"","engine_label":"","cloud":false,"generated_at":0},)";
// The 1 stands for the outer array and the 6 for a record's object plus its five values. The
// sample record is 73 bytes long, so a cap of 7,300 bytes would allow 1 + 100 * 6 = 601 nodes. The
// division comes first and drops any part record.
constexpr util::JsonLimits summary_file_limits{.max_depth = 8,
                                               .max_nodes = 1 + summary_file_max_bytes / shortest_summary.size() * 6};

constexpr const char* write_failed = "Unable to write summaries: ";
constexpr const char* remove_failed = "Unable to remove summaries: ";
constexpr const char* serialize_failed = "summarySerializeFailed";

// An absent key is reported here, while a key holding null goes on to the decoder and gets that
// decoder's reason.
template <typename T>
std::expected<T, std::string> field(const Json& object, const char* key,
                                    std::expected<T, std::string> (*decode)(const Json&)) {
  const auto found = object.find(key);
  if (found == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  return decode(*found);
}

// What a save finds where the file should be.
struct StoredSummaries {
  // Absent and unreadable both leave the list empty, so a save must look at the state to learn
  // whether it is about to overwrite something.
  enum class State { absent, readable, unreadable } state = State::absent;
  SummaryList summaries;
  std::optional<std::string> bytes;  // of an unreadable file, when its bytes could be read
};

StoredSummaries read_summaries(const fs::path& folder, const std::optional<SummaryKey>& key) {
  const auto path = summary_file(folder, key);
  std::error_code error;
  // The link itself is examined, not its target, so a dangling link counts as present and is
  // reported as unreadable when the read fails, instead of passing for absent.
  if (!fs::exists(fs::symlink_status(path, error))) return {};
  auto bytes = util::read_file(path, {.max_size = summary_file_max_bytes});
  // With no bytes to copy, the empty optional later makes keep_unreadable_aside rename the file
  // instead.
  if (!bytes) return {StoredSummaries::State::unreadable, {}, std::nullopt};
  // Starts out as a failure, so when unsealing fails the code falls through to the unreadable case
  // below without a branch of its own.
  std::expected<SummaryList, std::string> parsed = std::unexpected(std::string());
  if (key) {
    // The failure codes ("summaryBlobTooShort", "summaryDecryptFailed") go no further.
    if (auto opened = open_summaries(*key, *bytes)) parsed = parse_summaries(*opened);
  } else {
    parsed = parse_summaries(*bytes);
  }
  // The bytes go back as they were on disk, not as opened, so the copy kept aside of a sealed file
  // is still sealed.
  if (!parsed) return {StoredSummaries::State::unreadable, {}, std::move(*bytes)};
  return {StoredSummaries::State::readable, std::move(*parsed), std::nullopt};
}

// Keeps a file that does not read as <name>.invalid (replacing an older copy) before it is
// overwritten, so a damaged file or one sealed under other class keys is never silently lost.
std::expected<void, std::string> keep_unreadable_aside(const fs::path& path, const StoredSummaries& stored) {
  // The suffix is added to the full name without a separator of its own: ai-summaries.json becomes
  // ai-summaries.json.invalid.
  fs::path aside = path;
  aside += unreadable_summary_suffix;
  // A copy leaves the original under its own name until the new file replaces it, so if that later
  // write fails the original is still there.
  if (stored.bytes) return util::write_file_atomic(aside, *stored.bytes);
  std::error_code error;
  // Renaming needs no access to the contents, so it can work for a file that could not be read.
  // The original name stays vacant until the save writes the new file.
  fs::rename(path, aside, error);
  if (error) return std::unexpected(platform::os_error_text(error));
  return {};
}

}  // namespace

Json to_json(const PersistedSummary& summary) {
  Json out = Json::object();
  out[key_chat_id] = summary.chat_id;
  out[key_text] = summary.text;
  out[key_engine_label] = summary.engine_label;
  out[key_cloud] = summary.cloud;
  out[key_generated_at] = summary.generated_at;
  return out;
}

Json to_json(const SummaryList& summaries) {
  Json out = Json::array();
  for (const auto& summary : summaries) out.push_back(to_json(summary));
  return out;
}

// Fields are decoded in declaration order and the first failure ends the work, so a value with
// several faults reports one reason. Nothing partly filled is returned.
std::expected<PersistedSummary, std::string> decode_persisted_summary(const Json& value) {
  if (!value.is_object()) return std::unexpected(util::invalid_type(value, "struct PersistedSummary"));
  std::set<std::string_view> seen;
  for (const auto& [key, member] : value.items()) {
    // Looks at unknown keys too, so a repeated key is refused even when its value would have been
    // ignored. A lookup by name would give one of the two values and hide the clash.
    if (!seen.insert(key).second) return std::unexpected(fmt::format("duplicate field `{}`", key));
  }
  PersistedSummary summary;
  auto chat_id = field<std::int64_t>(value, key_chat_id, util::decode_i64);
  if (!chat_id) return std::unexpected(chat_id.error());
  summary.chat_id = *chat_id;
  auto text = field<std::string>(value, key_text, util::decode_text);
  if (!text) return std::unexpected(text.error());
  summary.text = std::move(*text);
  auto engine_label = field<std::string>(value, key_engine_label, util::decode_text);
  if (!engine_label) return std::unexpected(engine_label.error());
  summary.engine_label = std::move(*engine_label);
  auto cloud = field<bool>(value, key_cloud, util::decode_bool);
  if (!cloud) return std::unexpected(cloud.error());
  summary.cloud = *cloud;
  auto generated_at = field<std::int64_t>(value, key_generated_at, util::decode_i64);
  if (!generated_at) return std::unexpected(generated_at.error());
  summary.generated_at = *generated_at;
  return summary;
}

// A throw from the serializer becomes an error value here, so save_summaries returns before it
// touches the file.
std::expected<std::string, std::string> encode_summaries(const SummaryList& summaries) {
  try {
    return util::to_compact_json(to_json(summaries));
  } catch (const std::exception&) {
    return std::unexpected(std::string(serialize_failed));
  }
}

// All or nothing: one bad record fails the whole list, and a save then keeps the entire file aside
// instead of dropping that record. An empty array is valid and gives an empty list.
std::expected<SummaryList, std::string> parse_summaries(std::string_view text) {
  auto document = util::parse_json(text, util::DuplicateKeys::reject, summary_file_limits);
  if (!document) return std::unexpected(document.error());
  if (!document->is_array()) return std::unexpected(util::invalid_type(*document, "a sequence"));
  SummaryList summaries;
  summaries.reserve(document->size());
  for (const auto& item : *document) {
    auto summary = decode_persisted_summary(item);
    if (!summary) return std::unexpected(summary.error());
    summaries.push_back(std::move(*summary));
  }
  return summaries;
}

std::expected<SummaryStore, std::string> summary_store_for(const host::AppHandle& app, std::string_view id) {
  std::optional<SummaryKey> key;
  {
    // The inner scope ends the opened backup's lifetime before the folder is resolved; the derived
    // key is what outlives it. Without decryption data the key stays empty, which selects the
    // plain file.
    auto opened = backup::open_backup(app, id);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (opened->decryption) key = derive_summary_key(opened->decryption->keys);
  }
  auto folder = archive::resolve_backup_dir(app, id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return SummaryStore{std::move(*folder), std::move(key)};
}

fs::path summary_file(const fs::path& folder, const std::optional<SummaryKey>& key) {
  return folder / (key ? sealed_summary_file_name : plain_summary_file_name);
}

// Drops the state, so callers cannot tell a damaged file from a missing one. Code that goes on to
// replace the file needs read_summaries instead.
SummaryList load_summaries(const fs::path& folder, const std::optional<SummaryKey>& key) {
  return read_summaries(folder, key).summaries;
}

// Takes no lock itself: a caller that read the list first must hold the folder guard from that
// read until this returns.
std::expected<void, std::string> save_summaries(const fs::path& folder, const std::optional<SummaryKey>& key,
                                                const SummaryList& summaries, const RandomSource& random) {
  const auto path = summary_file(folder, key);
  if (summaries.empty()) {
    std::error_code error;
    // Removing a file that does not exist sets no error, so saving an empty list twice succeeds
    // both times.
    fs::remove(path, error);
    if (error) return std::unexpected(remove_failed + platform::os_error_text(error));
    return {};
  }
  auto json = encode_summaries(summaries);
  if (!json) return std::unexpected(json.error());
  std::string bytes = std::move(*json);
  if (key) {
    // Sealing comes before any file access, so a failure here leaves the stored file as it was.
    auto sealed = seal_summaries(*key, bytes, random);
    if (!sealed) return std::unexpected(sealed.error());
    bytes = std::move(*sealed);
  }
  // Through a temporary name: a write cut short must not leave a truncated file, which would read
  // as empty and lose every saved summary at the next save.
  if (auto written = util::write_file_atomic(path, bytes); !written) {
    return std::unexpected(write_failed + written.error());
  }
  return {};
}

std::expected<void, std::string> save_ai_summary(const host::AppHandle& app, std::string_view id,
                                                 const PersistedSummary& summary) {
  auto store = summary_store_for(app, id);
  if (!store) return std::unexpected(std::move(store.error()));
  // Held by save and delete across read and rewrite, so two of them, in this process or another,
  // never drop each other's change.
  const util::FolderGuard guard(store->folder);
  auto stored = read_summaries(store->folder, store->key);
  // The file is kept aside before the new list is built, and a failure to do so ends the save with
  // the original still in place. Otherwise the list starts empty and the rewritten file holds just
  // the new summary.
  if (stored.state == StoredSummaries::State::unreadable) {
    if (auto kept = keep_unreadable_aside(summary_file(store->folder, store->key), stored); !kept) {
      return std::unexpected(write_failed + kept.error());
    }
  }
  SummaryList summaries;
  summaries.reserve(stored.summaries.size() + 1);
  for (auto& existing : stored.summaries) {
    // Dropping the old entry and appending the new one keeps one summary per conversation, in
    // order of last save: with ids 5, 7, 9 stored, saving 7 gives 5, 9, 7.
    if (existing.chat_id != summary.chat_id) summaries.push_back(std::move(existing));
  }
  summaries.push_back(summary);
  return save_summaries(store->folder, store->key, summaries);
}

std::expected<void, std::string> delete_ai_summary(const host::AppHandle& app, std::string_view id,
                                                   std::int64_t chat_id) {
  auto store = summary_store_for(app, id);
  if (!store) return std::unexpected(std::move(store.error()));
  const util::FolderGuard guard(store->folder);
  SummaryList summaries = load_summaries(store->folder, store->key);
  const auto removed = std::erase_if(summaries, [&](const PersistedSummary& s) { return s.chat_id == chat_id; });
  // Nothing matched, so the file is not rewritten. An unreadable file loads as an empty list and
  // also ends here, untouched. When the last entry was removed, the save below gets an empty list
  // and deletes the file.
  if (removed == 0) return {};
  return save_summaries(store->folder, store->key, summaries);
}

// Needs no lock, because a save swaps in a complete file and a reader meets either the old or the
// new one. A backup that cannot be opened gives an empty list, not an error.
SummaryList load_ai_summaries(const host::AppHandle& app, std::string_view id) {
  auto store = summary_store_for(app, id);
  if (!store) return {};
  return load_summaries(store->folder, store->key);
}

}  // namespace vlm::ai
