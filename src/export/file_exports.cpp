#include "export/file_exports.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "archive/backup_dirs.hpp"
#include "backup/open_backup.hpp"
#include "platform/destination_file.hpp"
#include "platform/folders.hpp"
#include "util/base64.hpp"
#include "util/fd_io.hpp"
#include "util/partial_file.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace vlm::exporting {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view save_file_failure = "Couldn't save the file: ";
constexpr std::string_view save_attachment_failure = "Couldn't save the attachment: ";

struct ResolvedBackup {
  fs::path dir;
  std::optional<backup::ClassKeys> keys;
};

// The folder of the identifier and, for an encrypted backup that is unlocked, its keys.
std::expected<ResolvedBackup, std::string> resolve_backup(const host::AppHandle& app, std::string_view id) {
  auto dir = archive::resolve_backup_dir(app, id);
  if (!dir) return std::unexpected(dir.error());
  auto parsed = archive::parse_backup_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  auto keys = backup::backup_keys_for(app, *dir, parsed->udid);
  return ResolvedBackup{std::move(*dir), std::move(keys)};
}

// The attachment file, opened once beneath its folder and checked; read from this descriptor only.
std::expected<backup::OpenedAttachment, std::string> open_attachment(const fs::path& backup_dir,
                                                                     std::optional<backup::ClassKeys> keys,
                                                                     std::string_view path,
                                                                     std::string_view unreadable) {
  auto opened = backup::open_backup_dir(backup_dir, std::move(keys));
  if (!opened) return std::unexpected(opened.error());
  return backup::open_attachment_file(*opened, path, unreadable);
}

// Runs `work` on the blocking pool; a failure of the work itself (not its result) becomes its text.
template <typename Work>
auto on_blocking_pool(const host::AppHandle& app, Work work) -> std::invoke_result_t<Work> {
  try {
    return app.runtime().run_blocking(std::move(work));
  } catch (const std::exception& error) {
    return std::unexpected(std::string("The background work failed: ") + error.what());
  } catch (...) {
    return std::unexpected(std::string("The background work failed."));
  }
}

}  // namespace

namespace {

// The destination, created or emptied in place. A folder such as the one export-all writes
// conversation titles into may be shared: whatever another user put at a name (a link, a pipe, a
// file of theirs) is refused before anything is written. A file the user chose to replace is
// still replaced.
std::expected<util::UniqueFd, std::string> open_destination(const fs::path& path, mode_t mode) {
  return platform::open_destination_file(path, mode);
}

// The sentence of a full folder: which one, and how much the file needs.
std::string full_folder_text(const fs::path& dest, std::uint64_t needed_bytes) {
  const fs::path folder = dest.has_parent_path() ? dest.parent_path() : fs::path(".");
  const auto free = platform::volume_free_bytes(folder);
  return fmt::format("{} is full: the file needs {} and only {} is free.", folder.string(),
                     util::space_text(needed_bytes), util::space_text(free.value_or(0)));
}

}  // namespace

std::expected<void, std::string> write_text_file(const fs::path& path, std::string_view contents) {
  auto fd = open_destination(path, 0666);
  if (!fd) return std::unexpected(std::string(save_file_failure) + fd.error());
  if (const int code = util::write_all(fd->get(), contents.data(), contents.size()); code != 0) {
    return std::unexpected(std::string(save_file_failure) + platform::os_error_text(code));
  }
  // A full disk may only show when the data is flushed on close.
  if (fd->close() != 0) return std::unexpected(std::string(save_file_failure) + platform::os_error_text(errno));
  return {};
}

std::expected<void, std::string> copy_attachment_out(const fs::path& backup_dir, std::optional<backup::ClassKeys> keys,
                                                     std::string_view path, const fs::path& dest) {
  auto source = open_attachment(backup_dir, std::move(keys), path, save_attachment_failure);
  if (!source) return std::unexpected(source.error());
  const auto failure = [](const std::string& text) {
    return std::unexpected(std::string(save_attachment_failure) + text);
  };
  const util::UniqueFd in = std::move(source->fd);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return failure(platform::os_error_text(errno));
  auto replaced = platform::replaceable_destination(dest);
  if (!replaced) return failure(replaced.error());
  // Written beside the destination and renamed over it: a failure, or a kill, keeps the file it
  // would have replaced, and leaves nothing of its own.
  auto out = util::PartialFile::create(dest, replaced->value_or(info.st_mode & 0777));
  if (!out) return failure(out.error());
  const auto write_failure = [&](int code) {
    if (code == ENOSPC || code == EDQUOT) {
      return failure(full_folder_text(dest, static_cast<std::uint64_t>(info.st_size)));
    }
    return failure(platform::os_error_text(code));
  };
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t count = ::read(in.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return failure(platform::os_error_text(errno));
    if (count == 0) break;
    if (const int code = util::write_all(out->fd(), buffer.data(), static_cast<std::size_t>(count)); code != 0) {
      return write_failure(code);
    }
  }
  // A mode narrowed by the umask at creation is set as the replaced file had it.
  if (*replaced) ::fchmod(out->fd(), **replaced);
  if (auto published = out->publish(); !published) return write_failure(published.error());
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> video_poster_frame(const fs::path& backup_dir,
                                                                         std::optional<backup::ClassKeys> keys,
                                                                         std::string_view path,
                                                                         std::chrono::milliseconds time_limit) {
  auto source = open_attachment(backup_dir, std::move(keys), path, "Unable to read attachment: ");
  if (!source) return std::unexpected(source.error());
  return ffmpeg_poster_frame(source->fd.get(), time_limit);
}

std::expected<void, std::string> save_text_file(const host::AppHandle& app, std::string_view path,
                                                std::string_view contents) {
  return on_blocking_pool(app, [target = fs::path(std::string(path)), text = std::string(contents)] {
    return write_text_file(target, text);
  });
}

std::expected<void, std::string> export_attachment(const host::AppHandle& app, std::string_view id,
                                                   std::string_view path, std::string_view dest) {
  auto resolved = resolve_backup(app, id);
  if (!resolved) return std::unexpected(resolved.error());
  return on_blocking_pool(
      app, [backup = std::move(*resolved), source = std::string(path), target = fs::path(std::string(dest))]() mutable {
        return copy_attachment_out(backup.dir, std::move(backup.keys), source, target);
      });
}

std::expected<std::string, std::string> video_thumbnail(const host::AppHandle& app, std::string_view id,
                                                        std::string_view path) {
  auto resolved = resolve_backup(app, id);
  if (!resolved) return std::unexpected(resolved.error());
  auto png = on_blocking_pool(app, [backup = std::move(*resolved), source = std::string(path)]() mutable {
    return video_poster_frame(backup.dir, std::move(backup.keys), source);
  });
  if (!png) return std::unexpected(png.error());
  return "data:image/png;base64," + util::base64_encode(std::span<const unsigned char>(png->data(), png->size()));
}

}  // namespace vlm::exporting
