// Packing an archive folder into a bundle: its regular files streamed into the ZIP writer one
// chunk at a time, then the extra entries (the group file) last.

#include "archive_ops/bundle_export.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <vector>

#include "archive/backup_dirs.hpp"
#include "backup/open_backup.hpp"
#include "platform/contained_files.hpp"
#include "platform/folders.hpp"
#include "util/text.hpp"
#include "util/zip_writer.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

namespace {

// Streams one open file into a new entry of the bundle, with the bundle's texts for each failure.
std::expected<void, std::string> add_bundle_file(util::ZipWriter& zip, int file, const struct stat& info,
                                                 const fs::path& path, std::string_view name, std::time_t mtime,
                                                 std::vector<char>& buffer) {
  if (auto started = zip.start_entry(name, static_cast<std::uint64_t>(info.st_size), mtime); !started) {
    return std::unexpected("zip start_file: " + started.error());
  }
  std::int64_t left = info.st_size;
  while (left > 0) {
    const auto got = ::read(file, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("reading " + path.string() + ": " + platform::os_error_text(errno));
    }
    if (got == 0) return std::unexpected("reading " + path.string() + ": the file shrank while it was read");
    const auto take = std::min<std::int64_t>(got, left);
    if (auto written = zip.write({buffer.data(), static_cast<std::size_t>(take)}); !written) {
      return std::unexpected("zip write: " + written.error());
    }
    left -= take;
  }
  if (auto finished = zip.finish_entry(); !finished) return std::unexpected("zip write: " + finished.error());
  return {};
}

std::expected<void, std::string> write_bundle_into(util::ZipWriter& zip, const fs::path& folder,
                                                   const BundleExtraEntries& extras) {
  // One time for every entry: the UTC clock at the start of the export.
  const std::time_t mtime = std::time(nullptr);
  std::vector<char> buffer(bundle_chunk_bytes);

  // Only the archive's regular files are packed: a link inside it is refused, never followed.
  auto walked = platform::for_each_contained_file(
      folder, [&](int file, const std::string& relative, const struct stat& info) -> std::expected<void, std::string> {
        const std::string name = util::utf8_lossy(relative);
        const bool replaced = std::ranges::any_of(extras, [&](const auto& extra) { return extra.first == name; });
        if (replaced) return {};
        return add_bundle_file(zip, file, info, folder / relative, name, mtime, buffer);
      });
  if (!walked) return walked;
  for (const auto& [name, bytes] : extras) {
    if (auto started = zip.start_entry(name, bytes.size(), mtime); !started) {
      return std::unexpected("zip start_file: " + started.error());
    }
    if (auto written = zip.write(bytes); !written) return std::unexpected("zip write: " + written.error());
    if (auto finished = zip.finish_entry(); !finished) return std::unexpected("zip write: " + finished.error());
  }
  if (auto finished = zip.finish(); !finished) return std::unexpected("finishing zip: " + finished.error());
  return {};
}

// Why a file could not be created at `destination`, as the error number creating it would give,
// or 0: a name that is a folder (or ends in a separator), a parent folder that is missing or is
// not a folder, or a name or path longer than the file system takes.
int unusable_destination(const fs::path& destination) {
  const std::string& text = destination.native();
  if (text.empty()) return ENOENT;
  if (text.back() == '/') return EISDIR;
  if (text.size() >= PATH_MAX) return ENAMETOOLONG;
  const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  struct stat info {};
  if (::stat(parent.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  const long name_max = ::pathconf(parent.c_str(), _PC_NAME_MAX);
  if (name_max > 0 && destination.filename().native().size() > static_cast<std::size_t>(name_max)) {
    return ENAMETOOLONG;
  }
  // A link in its place is replaced, as any file is; only a folder itself refuses the rename.
  if (::lstat(destination.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return EISDIR;
  return 0;
}

}  // namespace

std::expected<void, std::string> write_archive_bundle(const fs::path& folder, std::string_view destination,
                                                      const BundleExtraEntries& extra_entries) {
  // The bundle is renamed over the destination only once packed: what would make that rename
  // fail is found before the archive is read.
  if (const int refused = unusable_destination(fs::path(destination)); refused != 0) {
    return std::unexpected("Couldn't create the export file: " + platform::os_error_text(refused));
  }
  auto zip = util::ZipWriter::create(fs::path(destination));
  if (!zip) return std::unexpected("Couldn't create the export file: " + zip.error());
  return write_bundle_into(*zip, folder, extra_entries);
}

std::expected<void, std::string> export_archive_task(const fs::path& folder, std::string_view destination,
                                                     std::optional<std::string> group_bytes) {
  {
    auto opened = backup::open_backup_dir_detailed(folder, std::nullopt);
    if (!opened && opened.error().kind != backup::OpenBackupError::Kind::locked) {
      return std::unexpected(std::move(opened.error().text));
    }
  }
  BundleExtraEntries extras;
  if (group_bytes) extras.emplace_back(std::string(bundle_groups_name), std::move(*group_bytes));
  return write_archive_bundle(folder, destination, extras);
}

std::expected<void, std::string> export_archive(
    const host::AppHandle& app, std::string_view id, std::string_view destination,
    const std::function<std::optional<std::string>()>& group_bytes_of_user) {
  auto parsed = parse_backup_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->timestamp) return std::unexpected(std::string("Not an archive id (need <udid>@<timestamp>)."));
  // An archive folder replaced by a link is not packed: its files are not the archive's.
  auto root = archive_copy_root(connected_locations(location_roots(app)), *parsed, PlainArchiveId::prefer_default,
                                configured_default_root(app));
  if (!root) return std::unexpected(root.error());
  const std::optional<fs::path> folder = *root / "archives" / parsed->udid / *parsed->timestamp;
  auto group_bytes = group_bytes_of_user ? group_bytes_of_user() : std::nullopt;
  try {
    return app.runtime().run_blocking(
        [folder = *folder, destination = std::string(destination), group_bytes = std::move(group_bytes)]() mutable {
          return export_archive_task(folder, destination, std::move(group_bytes));
        });
  } catch (const std::exception& failure) {
    return std::unexpected(std::string(failure.what()));
  }
}

}  // namespace vlm::archive
