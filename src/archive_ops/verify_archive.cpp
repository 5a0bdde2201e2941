#include "archive_ops/verify_archive.hpp"
#include "util/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <vector>

#include "archive/backup_dirs.hpp"
#include "archive_ops/archive_copy.hpp"
#include "archive_ops/create_archive.hpp"
#include "util/atomic_file.hpp"
#include "util/regular_file.hpp"
#include "util/sha256.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

namespace {

enum class Found { missing, changed, hashed };

// Plain relative components only: anything that could climb out of the archive folder, name
// another drive or mean something else on another system is refused unopened.
bool is_plain_relative_key(std::string_view key) {
  if (key.empty() || key.front() == '/' || key.back() == '/') return false;
  if (key.find('\\') != std::string_view::npos || key.find('\0') != std::string_view::npos) return false;
  if (key.size() >= 2 && key[1] == ':') return false;  // a drive prefix
  std::size_t start = 0;
  while (start <= key.size()) {
    const std::size_t end = std::min(key.find('/', start), key.size());
    const std::string_view part = key.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Hashes the listed files below one archive folder: one descriptor per folder of the archive,
// opened once and reused, and one buffer and hasher for every file.
class ListedFileHasher {
 public:
  explicit ListedFileHasher(int archive) : archive_(archive), folders_(archive), buffer_(util::sha256_chunk_bytes) {}

  // Walks the key one component at a time below the archive folder, never following a link, and
  // hashes the final component when it is a regular file.
  std::pair<Found, std::string> hash(std::string_view key) {
    const std::size_t slash = key.find('/');
    if (slash == std::string_view::npos) return hash_in(archive_, key);
    auto folder = folders_.get(std::string(key.substr(0, slash)), false);
    if (!folder) {
      // A file where a folder should be means nothing is at the path; a link is something else.
      return {folder.error() == ENOENT || folder.error() == ENOTDIR ? Found::missing : Found::changed, {}};
    }
    const std::string_view rest = key.substr(slash + 1);
    if (rest.find('/') == std::string_view::npos) return hash_in(*folder, rest);
    return hash_below(*folder, rest);  // deeper than archives go
  }

 private:
  std::pair<Found, std::string> hash_in(int dir, std::string_view name) {
    const std::string part(name);
    // Looked at before it is opened: a pipe or a device at the name is no regular file, never opened.
    auto opened = util::open_regular_at(dir, part);
    if (!opened) return {opened.error().kind == util::OpenRefusal::missing ? Found::missing : Found::changed, {}};
    const util::UniqueFd file = std::move(*opened);
    for (;;) {
      const ssize_t n = ::read(file.get(), buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        hasher_.hex_digest();  // starts over for the next file
        return {Found::changed, {}};
      }
      if (n == 0) break;
      hasher_.update(std::span(buffer_.data(), static_cast<std::size_t>(n)));
    }
    return {Found::hashed, hasher_.hex_digest()};
  }

  std::pair<Found, std::string> hash_below(int top, std::string_view key) {
    util::UniqueFd dir(::dup(top));
    if (dir.get() < 0) return {Found::changed, {}};
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = key.find('/', start);
      if (slash == std::string_view::npos) return hash_in(dir.get(), key.substr(start));
      const std::string part(key.substr(start, slash - start));
      struct stat info {};
      if (::fstatat(dir.get(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return {Found::missing, {}};
      if (!S_ISDIR(info.st_mode)) return {S_ISLNK(info.st_mode) ? Found::changed : Found::missing, {}};
      util::UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) return {Found::changed, {}};
      dir = std::move(next);
      start = slash + 1;
    }
  }

  int archive_;
  Subfolders folders_;
  std::vector<std::uint8_t> buffer_;
  util::Sha256 hasher_;
};

}  // namespace

void to_json(Json& out, const VerifyReport& report) {
  out = Json::object();
  out["ok"] = report.ok;
  out["has_baseline"] = report.has_baseline;
  out["checked"] = report.checked;
  out["changed"] = report.changed;
  out["missing"] = report.missing;
}

void to_json(Json& out, const VerifyProgress& progress) {
  out = Json::object();
  out["id"] = progress.id;
  out["done"] = progress.done;
  out["total"] = progress.total;
}

std::expected<VerifyReport, std::string> verify_archive_contents(const std::vector<fs::path>& roots,
                                                                 std::string_view id,
                                                                 const VerifyProgressSink& progress) {
  auto parsed = parse_backup_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->timestamp) return std::unexpected(std::string("Not an archive id (need <udid>@<timestamp>)."));
  // A plain id of an archive kept in two locations would verify one copy and answer for both.
  auto root = archive_copy_root(roots, *parsed, PlainArchiveId::need_single);
  if (!root) return std::unexpected(root.error());
  const std::optional<fs::path> folder = *root / "archives" / parsed->udid / *parsed->timestamp;

  const fs::path checksums_file = *folder / "checksums.json";
  std::error_code exists_error;
  if (!fs::exists(fs::symlink_status(checksums_file, exists_error))) return VerifyReport{};
  const auto text = util::read_file(checksums_file, {.max_size = checksums_max_bytes});
  if (!text) return std::unexpected("Couldn't read checksums.json: " + text.error());
  auto checksums = parse_checksums(*text);
  if (!checksums) return std::unexpected("checksums.json is invalid: " + checksums.error());

  util::UniqueFd archive_fd(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ListedFileHasher hasher(archive_fd.get());
  VerifyReport report;
  report.has_baseline = true;
  report.checked = checksums->files.size();
  std::uint64_t done = 0;
  for (const auto& [key, listed] : checksums->files) {
    if (!is_plain_relative_key(key) || archive_fd.get() < 0) {
      report.changed.push_back(key);
    } else {
      auto [found, digest] = hasher.hash(key);
      if (found == Found::missing) {
        report.missing.push_back(key);
      } else if (found == Found::changed || digest != listed) {
        report.changed.push_back(key);
      }
    }
    ++done;
    if (progress) progress(VerifyProgress{std::string(id), done, report.checked});
  }
  report.ok = report.changed.empty() && report.missing.empty();
  return report;
}

std::expected<VerifyReport, std::string> verify_archive(const host::AppHandle& app, std::string_view id) {
  const auto roots = connected_locations(location_roots(app));
  try {
    return app.runtime().run_blocking([&app, roots, id = std::string(id)] {
      return verify_archive_contents(roots, id, [&app](const VerifyProgress& progress) {
        app.host().emit("verify-progress", util::to_compact_json(Json(progress)));
      });
    });
  } catch (const std::exception& failure) {
    return std::unexpected(std::string(failure.what()));
  }
}

}  // namespace vlm::archive
