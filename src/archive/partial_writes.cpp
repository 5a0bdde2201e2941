#include "archive/partial_writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string_view>
#include <system_error>

#include "archive/backup_dirs.hpp"
#include "platform/folders.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view partial_marker = ".partial-";
constexpr std::size_t suffix_length = 24;  // util::unguessable_suffix's digits
constexpr std::time_t settle_seconds = 60;

bool is_partial_write(std::string_view name) {
  const std::size_t at = name.rfind(partial_marker);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view suffix = name.substr(at + partial_marker.size());
  return suffix.size() == suffix_length && suffix.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void sweep_children(const fs::path& folder, void (*each)(const fs::path&)) {
  std::error_code error;
  for (fs::directory_iterator entries(folder, error), end; !error && entries != end; entries.increment(error)) {
    if (entries->is_directory(error) && !entries->is_symlink(error)) each(entries->path());
  }
}

}  // namespace

void sweep_partial_writes(const fs::path& folder) {
  std::error_code error;
  const std::time_t now = std::time(nullptr);
  for (fs::directory_iterator entries(folder, error), end; !error && entries != end; entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (!is_partial_write(name)) continue;
    struct stat info {};
    if (::lstat(entries->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (now - info.st_mtime < settle_seconds) continue;
    ::unlink(entries->path().c_str());
  }
}

void sweep_leftover_partial_writes(const host::AppHandle& app) {
  if (const auto config = platform::app_config_dir()) sweep_partial_writes(*config);
  for (const auto& root : connected_locations(location_roots(app))) {
    sweep_partial_writes(root);
    // The live backups, one folder per device, and the archives below archives/<udid>/.
    sweep_children(root, [](const fs::path& live) { sweep_partial_writes(live); });
    sweep_children(root / "archives", [](const fs::path& device) {
      sweep_children(device, [](const fs::path& archive) { sweep_partial_writes(archive); });
    });
  }
}

}  // namespace vlm::archive
