#pragma once
// A mark in the configuration folder for as long as a backup runs: a run cut short by a quit, a
// log-out or a crash leaves it behind, and the next start tells the user that the last backup did
// not finish, and when.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vlm::device {

inline constexpr std::string_view unfinished_backup_file_name = "unfinished-backup.json";

struct UnfinishedBackup {
  std::string udid;
  std::int64_t started_ms = 0;
  std::optional<std::int64_t> stopped_ms;  // when the application stopped it to quit
};

// Written when a run starts, rewritten with the stop time when a quit stops it, removed when it
// ends by itself. Failures to write are ignored: the mark only informs.
void mark_backup_started(const std::filesystem::path& config_dir, std::string_view udid, std::int64_t now_ms);
void mark_backup_stopped(const std::filesystem::path& config_dir, std::int64_t now_ms);
void clear_backup_mark(const std::filesystem::path& config_dir);

// The mark a previous run left, removed as it is read; nothing when there is none or it is unreadable.
std::optional<UnfinishedBackup> take_unfinished_backup(const std::filesystem::path& config_dir);

}  // namespace vlm::device
