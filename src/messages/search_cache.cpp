#include "messages/search_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "platform/folders.hpp"
#include "platform/work_folder_lock.hpp"

namespace vlm::messages {

namespace fs = std::filesystem;

namespace {

// "<16 hex digits>.db", an index, or "<16 hex digits>.stats.db", the figures kept beside it.
bool is_kept_name(const std::string& name) {
  if (name.size() < 16 || !std::all_of(name.begin(), name.begin() + 16,
                                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return false;
  }
  const std::string_view rest = std::string_view(name).substr(16);
  return rest == ".db" || rest == ".stats.db";
}

struct CachedFile {
  fs::path path;
  std::uint64_t size = 0;
  std::int64_t used_ns = 0;
  bool index = false;
};

std::vector<CachedFile> cached_files(const fs::path& folder) {
  std::vector<CachedFile> files;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    files.push_back({it->path(), S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0,
                     static_cast<std::int64_t>(info.st_atim.tv_sec) * 1'000'000'000 + info.st_atim.tv_nsec,
                     S_ISREG(info.st_mode) && is_kept_name(it->path().filename().string())});
  }
  return files;
}

}  // namespace

std::expected<fs::path, std::string> search_cache_dir() {
  auto base = platform::private_temp_dir();
  if (!base) return std::unexpected(base.error());
  fs::path cache = *base / "velmarinth-search";
  // Held before any index is built in it, so a second start leaves it alone.
  platform::hold_work_folder(cache);
  return cache;
}

void note_index_used(const fs::path& index) {
  // The access time is the last use, set here whatever the mount's atime rules; the modification
  // time stays the build's.
  const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
  ::utimensat(AT_FDCWD, index.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void evict_search_indexes(const fs::path& folder, std::uint64_t cap, const std::optional<fs::path>& keep) {
  auto files = cached_files(folder);
  std::uint64_t total = 0;
  for (const auto& file : files) total += file.size;
  std::sort(files.begin(), files.end(), [](const CachedFile& a, const CachedFile& b) { return a.used_ns < b.used_ns; });
  for (const auto& file : files) {
    if (total <= cap) break;
    if (!file.index || (keep && file.path == *keep)) continue;
    std::error_code error;
    // A search reading it keeps its open file; the next one builds it anew.
    if (fs::remove(file.path, error)) total -= file.size;
  }
}

void tidy_search_cache(std::uint64_t cap) {
  for (const auto& base : platform::private_temp_dirs_in_use()) {
    const fs::path folder = base / "velmarinth-search";
    platform::run_unless_held(folder, [&] {
      for (const auto& file : cached_files(folder)) {
        if (file.index) continue;
        std::error_code ignored;
        fs::remove_all(file.path, ignored);
      }
      evict_search_indexes(folder, cap);
    });
  }
}

}  // namespace vlm::messages
