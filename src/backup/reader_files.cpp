// What the readers of a backup need beside its databases (which the message code opens): the iOS
// version, attachment files, and the check of paths handed in by the page.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <charconv>

#include "backup/open_backup.hpp"
#include "backup/plist.hpp"
#include "platform/folders.hpp"
#include "util/regular_file.hpp"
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

namespace {

struct ResolvedAttachment {
  fs::path path;  // canonical
  fs::path root;  // the canonical folder it lies in: the backup folder or its work folder
};

std::expected<ResolvedAttachment, std::string> resolve_within(const OpenBackup& backup, std::string_view path) {
  std::error_code error;
  const fs::path backup_dir = fs::canonical(backup.dir, error);
  if (error) return std::unexpected("Unable to resolve backup directory: " + platform::os_error_text(error));
  const fs::path candidate = fs::canonical(fs::path(std::string(path)), error);
  if (error) return std::unexpected("Attachment not found: " + platform::os_error_text(error));
  std::optional<fs::path> root;
  if (is_within(candidate, backup_dir)) root = backup_dir;
  if (!root && backup.decryption) {
    const fs::path work_dir = fs::canonical(backup.decryption->work_dir, error);
    if (!error && is_within(candidate, work_dir)) root = work_dir;
  }
  if (!root) return std::unexpected(std::string("Attachment path is outside the backup directory."));
  // A FIFO or device planted in a backup on a shared folder would hold whoever opens it (a copy,
  // ffmpeg) until somebody writes to it; a folder is the readers' to refuse, as it never blocks.
  // The canonical path holds no link, so stat sees the file itself.
  struct stat info {};
  if (::lstat(candidate.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    return std::unexpected("Refusing " + util::utf8_lossy(candidate.string()) + ": it is not a regular file");
  }
  return ResolvedAttachment{candidate, std::move(*root)};
}

}  // namespace

std::expected<fs::path, std::string> resolve_attachment_path(const OpenBackup& backup, std::string_view path) {
  auto resolved = resolve_within(backup, path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return std::move(resolved->path);
}

std::expected<OpenedAttachment, std::string> open_attachment_file(const OpenBackup& backup, std::string_view path,
                                                                  std::string_view unreadable) {
  auto resolved = resolve_within(backup, path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // The check above named the file by path; what is read is opened afresh beneath the folder, so a
  // link swapped in since (for the file or any folder on its way) is refused, never followed.
  const util::UniqueFd root(::open(resolved->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return std::unexpected(std::string(unreadable) + platform::os_error_text(errno));
  const std::string inside = resolved->path.lexically_relative(resolved->root).string();
  auto opened = util::open_regular_beneath(root.get(), inside);
  if (opened) return OpenedAttachment{std::move(*opened), std::move(resolved->path)};
  const util::OpenFailure& failure = opened.error();
  switch (failure.kind) {
    case util::OpenRefusal::missing:
      return std::unexpected("Attachment not found: " + platform::os_error_text(failure.code));
    case util::OpenRefusal::folder:
    case util::OpenRefusal::system:
      return std::unexpected(std::string(unreadable) + platform::os_error_text(failure.code));
    default:
      return std::unexpected(util::utf8_lossy(util::open_failure_text(failure, resolved->path)));
  }
}

}  // namespace vlm::backup
