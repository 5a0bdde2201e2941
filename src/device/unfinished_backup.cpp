/*
 * Keeps one small JSON object on disk, converted to and from UnfinishedBackup by read_mark and
 * write_mark. Nothing is held in memory between calls, so each public function works on the file
 * itself, and a stop time can only be added to a mark that an earlier start wrote.
 */
#include "device/unfinished_backup.hpp"

#include <system_error>

#include "util/atomic_file.hpp"
#include "util/json.hpp"

namespace vlm::device {

namespace fs = std::filesystem;

namespace {

fs::path mark_path(const fs::path& config_dir) { return config_dir / unfinished_backup_file_name; }

std::optional<UnfinishedBackup> read_mark(const fs::path& config_dir) {
  util::ReadOptions options;
  options.final_link = util::FinalLink::refuse;
  options.max_size = 4096;
  const auto text = util::read_file(mark_path(config_dir), options);
  if (!text) return std::nullopt;
  const auto json = util::parse_json(*text);
  if (!json || !json->is_object()) return std::nullopt;
  const auto udid = json->find("udid");
  const auto started = json->find("started_ms");
  // Both fields are required, and a fractional time such as 1.5 rejects the whole mark. The end
  // checks come first because an end iterator must not be dereferenced.
  if (udid == json->end() || !udid->is_string() || started == json->end() || !started->is_number_integer()) {
    return std::nullopt;
  }
  UnfinishedBackup mark{udid->get<std::string>(), started->get<std::int64_t>(), std::nullopt};
  // The null that write_mark stores for a run not yet stopped fails the integer test and reads
  // back as nullopt.
  if (const auto stopped = json->find("stopped_ms"); stopped != json->end() && stopped->is_number_integer()) {
    mark.stopped_ms = stopped->get<std::int64_t>();
  }
  return mark;
}

void write_mark(const fs::path& config_dir, const UnfinishedBackup& mark) {
  Json json = Json::object();
  json["udid"] = mark.udid;
  json["started_ms"] = mark.started_ms;
  json["stopped_ms"] = mark.stopped_ms ? Json(*mark.stopped_ms) : Json(nullptr);
  std::error_code error;
  fs::create_directories(config_dir, error);
  (void)util::write_file_atomic(mark_path(config_dir), util::to_compact_json(json) + "\n");
}

}  // namespace

void mark_backup_started(const fs::path& config_dir, std::string_view udid, std::int64_t now_ms) {
  write_mark(config_dir, UnfinishedBackup{std::string(udid), now_ms, std::nullopt});
}

void mark_backup_stopped(const fs::path& config_dir, std::int64_t now_ms) {
  auto mark = read_mark(config_dir);
  // Without a readable mark there is no udid or start time to carry over.
  if (!mark) return;
  mark->stopped_ms = now_ms;
  write_mark(config_dir, *mark);
}

void clear_backup_mark(const fs::path& config_dir) {
  std::error_code ignored;
  fs::remove(mark_path(config_dir), ignored);
}

std::optional<UnfinishedBackup> take_unfinished_backup(const fs::path& config_dir) {
  auto mark = read_mark(config_dir);
  // Runs even when nothing could be parsed, so a malformed mark is not met again at each start.
  clear_backup_mark(config_dir);
  return mark;
}

}  // namespace vlm::device
