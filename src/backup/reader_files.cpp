// What the readers of a backup need beside its databases (which the message code opens): the iOS
// version, attachment files, and the check of paths handed in by the page.

#include <sys/stat.h>

#include <charconv>

#include "backup/open_backup.hpp"
#include "backup/plist.hpp"
#include "platform/folders.hpp"
#include "util/text.hpp"

namespace vlm::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view attachments_prefix = "Library/SMS/Attachments/";

// Component by component, so that a folder called Backup2 is not inside Backup.
bool is_within(const fs::path& path, const fs::path& folder) {
  auto inner = path.begin();
  for (auto outer = folder.begin(); outer != folder.end(); ++outer, ++inner) {
    if (outer->empty() && std::next(outer) == folder.end()) break;  // a trailing separator
    if (inner == path.end() || *inner != *outer) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> backup_ios_major_version(const fs::path& dir) {
  auto info = PlistDocument::read_file(dir / "Info.plist");
  if (!info) return std::nullopt;
  const auto version = info->root().get("Product Version").text();
  if (!version) return std::nullopt;
  std::string_view major(*version);
  major = major.substr(0, major.find('.'));
  if (major.starts_with('+')) major.remove_prefix(1);
  // from_chars accepts no sign and no spaces; the leading "+" is the one form allowed.
  if (major.empty() || major.front() == '-' || major.front() == '+') return std::nullopt;
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(major.data(), major.data() + major.size(), number);
  if (error != std::errc() || end != major.data() + major.size()) return std::nullopt;
  return number;
}

std::optional<fs::path> find_attachment_file(const OpenBackup& backup, std::string_view stored_name) {
  BackupFileFinder finder(backup);
  return find_attachment_file(finder, stored_name);
}

std::optional<fs::path> find_attachment_file(BackupFileFinder& finder, std::string_view stored_name) {
  const std::string_view name = util::trim(stored_name);
  std::string_view relative_path;
  if (name.starts_with("~/")) {
    relative_path = name.substr(2);
  } else if (const auto at = name.find(attachments_prefix); at != std::string_view::npos) {
    relative_path = name.substr(at);
  } else {
    return std::nullopt;
  }
  auto found = finder.find(media_domain, relative_path);
  if (!found) return std::nullopt;
  return *found;
}

std::expected<fs::path, std::string> resolve_attachment_path(const OpenBackup& backup, std::string_view path) {
  std::error_code error;
  const fs::path backup_dir = fs::canonical(backup.dir, error);
  if (error) return std::unexpected("Unable to resolve backup directory: " + platform::os_error_text(error));
  const fs::path candidate = fs::canonical(fs::path(std::string(path)), error);
  if (error) return std::unexpected("Attachment not found: " + platform::os_error_text(error));
  bool inside = is_within(candidate, backup_dir);
  if (!inside && backup.decryption) {
    const fs::path work_dir = fs::canonical(backup.decryption->work_dir, error);
    inside = !error && is_within(candidate, work_dir);
  }
  if (!inside) return std::unexpected(std::string("Attachment path is outside the backup directory."));
  // A FIFO or device planted in a backup on a shared folder would hold whoever opens it (a copy,
  // ffmpeg) until somebody writes to it; a folder is the readers' to refuse, as it never blocks.
  // The canonical path holds no link, so stat sees the file itself.
  struct stat info {};
  if (::stat(candidate.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    return std::unexpected("Refusing " + util::utf8_lossy(candidate.string()) + ": it is not a regular file");
  }
  return candidate;
}

}  // namespace vlm::backup
