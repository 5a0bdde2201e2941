#include "archive_ops/delete_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "archive/archive_info.hpp"
#include "archive/backup_dirs.hpp"
#include "archive/device_busy.hpp"
#include "archive/leftover_marks.hpp"
#include "archive/leftovers.hpp"
#include "archive/locations.hpp"
#include "platform/folders.hpp"
#include "util/atomic_file.hpp"
#include "util/dir_fd.hpp"
#include "util/file_lock.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

namespace {

// How often the page hears of a removal under way.
constexpr std::chrono::milliseconds progress_interval{250};

// A folder of the deletion, opened without following a link: on a shared location another user
// may have put a link to another location's folder at any of these names, and a deletion through
// it would remove what the user never chose. `parent` is AT_FDCWD for the root, whose own name
// may not be a link either.
std::expected<util::UniqueFd, std::string> open_deletion_folder(int parent, const std::string& name,
                                                                const fs::path& shown) {
  auto folder = util::open_folder_at(parent, name);
  if (folder) return std::move(*folder);
  const int code = folder.error();
  struct stat info {};
  if ((code == ELOOP || code == ENOTDIR) && ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(info.st_mode)) {
    return std::unexpected(util::link_refusal_text(shown));
  }
  return std::unexpected(platform::os_error_text(code));
}

// Why a folder could not be retired: errno, or the sentence of a record that could not be written.
struct RetireFailure {
  int code = 0;
  std::string text;
};

std::string failure_text(const RetireFailure& failure) {
  return failure.text.empty() ? platform::os_error_text(failure.code) : failure.text;
}

// Takes the held folder `held`, named `name` in `parent`, out of sight: renamed to a marked name in
// `to` (the same folder, or the location root), and that rename flushed, so a process killed
// meanwhile leaves the folder whole under its name or whole or partly removed under a name nothing
// lists. The marked name is recorded first, with the folder's device and inode, so the sweep of a
// deletion cut short takes this folder and nothing another user renamed to such a name. The marked
// folder stays locked until it is removed, so only a leftover of an ended process is swept.
std::expected<RetiredFolder, RetireFailure> retire_held_folder(int parent, const std::string& name, util::UniqueFd held,
                                                               int to) {
  auto working = util::lock_descriptor(util::UniqueFd(::fcntl(held.get(), F_DUPFD_CLOEXEC, 0)), util::LockWait::wait);
  struct stat held_info {};
  if (::fstat(held.get(), &held_info) != 0) return std::unexpected(RetireFailure{errno, {}});
  std::string marked;
  for (int attempt = 0;; ++attempt) {
    const auto suffix = util::unguessable_suffix();
    if (!suffix) return std::unexpected(RetireFailure{suffix.error(), {}});
    marked = std::string(deleting_prefix) + name + "-" + *suffix;
    if (auto recorded = record_marked_entry(to, marked, held_info); !recorded) {
      return std::unexpected(RetireFailure{EIO, recorded.error()});
    }
    auto renamed = util::rename_held_folder(held.get(), parent, name, to, marked);
    if (renamed) break;
    forget_marked_entry(to, marked);
    if (renamed.error().kind == util::HeldRenameFailure::swapped) return std::unexpected(RetireFailure{ELOOP, {}});
    if (renamed.error().kind == util::HeldRenameFailure::system) {
      return std::unexpected(RetireFailure{renamed.error().code, {}});
    }
    if (attempt == 8) return std::unexpected(RetireFailure{EEXIST, {}});
  }
  if (const int synced = util::sync_folder(parent); synced != 0) return std::unexpected(RetireFailure{synced, {}});
  if (to != parent) {
    if (const int synced = util::sync_folder(to); synced != 0) return std::unexpected(RetireFailure{synced, {}});
  }
  util::UniqueFd parent_fd(::fcntl(to, F_DUPFD_CLOEXEC, 0));
  if (parent_fd.get() < 0) return std::unexpected(RetireFailure{errno, {}});
  RetiredFolder retired;
  retired.parent = std::move(parent_fd);
  retired.marked = std::move(marked);
  retired.held = std::move(held);
  retired.working = working ? std::move(*working) : util::FileLock();
  return retired;
}

// Removes a retired folder's contents through its descriptor, then its emptied marked name and its
// record. 0 or the errno of the first failure.
int remove_retired(RetiredFolder& retired, const std::function<void()>& file_removed) {
  const int emptied = util::empty_held_folder(retired.held.get(), file_removed);
  if (::unlinkat(retired.parent.get(), retired.marked.c_str(), AT_REMOVEDIR) != 0)
    return emptied != 0 ? emptied : errno;
  forget_marked_entry(retired.parent.get(), retired.marked);
  return emptied;
}

// Whether an entry of the device's archives folder other than `deleted` holds an archive.json
// (following links: a look only, and a yes keeps more).
bool holds_other_archive(int device_archives, const std::string& deleted) {
  const auto names = util::names_in(device_archives);
  // When the folder cannot be listed, another archive may still be there.
  if (!names) return true;
  return std::ranges::any_of(*names, [&](const std::string& name) {
    // Builds and deletions under way or left behind are no archives.
    if (name.starts_with('.') || name == deleted) return false;
    struct stat info {};
    return ::fstatat(device_archives, (name + "/archive.json").c_str(), &info, 0) == 0;
  });
}

}  // namespace

void to_json(Json& out, const DeleteArchiveResult& result) {
  out = Json::object();
  out["removed_live_backup"] = result.removed_live_backup;
}

std::expected<RetiredArchive, std::string> retire_archive(const std::vector<fs::path>& roots, std::string_view id) {
  auto parsed = parse_backup_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->timestamp) return std::unexpected(std::string("Not an archive id (need <udid>@<timestamp>)."));
  // Only the copy the id names goes, and only its own location's live backup may follow it.
  auto found = archive_copy_root(roots, *parsed, PlainArchiveId::need_single);
  if (!found) {
    // A copy reached only through a link is refused as the deletion's own folders are.
    if (found.error().starts_with("Refusing ")) return std::unexpected("Couldn't delete the archive: " + found.error());
    return std::unexpected(found.error());
  }
  const fs::path* root = &*found;
  const std::string& udid = parsed->udid;
  const std::string& timestamp = *parsed->timestamp;
  const fs::path archives_path = *root / "archives";
  const fs::path device_path = archives_path / udid;

  // Every folder on the way is held by descriptor, so the deletion stays inside this location.
  const auto archive_failure = [](std::string text) { return std::unexpected("Couldn't delete the archive: " + text); };
  auto root_fd = open_deletion_folder(AT_FDCWD, root->string(), *root);
  if (!root_fd) return archive_failure(root_fd.error());
  auto archives_fd = open_deletion_folder(root_fd->get(), "archives", archives_path);
  if (!archives_fd) return archive_failure(archives_fd.error());
  auto device_fd = open_deletion_folder(archives_fd->get(), udid, device_path);
  if (!device_fd) return archive_failure(device_fd.error());
  auto archive_fd = open_deletion_folder(device_fd->get(), timestamp, device_path / timestamp);
  if (!archive_fd) return archive_failure(archive_fd.error());
  // No build, deletion, import or backup run of this device, in this process or another, may
  // overlap the retirement: a build of the only archive's device would lose its live backup.
  auto claim = claim_device_at(udid, root_fd->get(), *root);
  if (!claim) return std::unexpected(claim.error());

  RetiredArchive retired;
  retired.root = *root;
  // The device's last archive is moved out of its folder into the root, so that folder can go at
  // once, while the claim keeps builds and imports out of it (an empty folder removed later could
  // be one a build had just opened).
  const bool last = !holds_other_archive(device_fd->get(), timestamp);
  auto archive =
      retire_held_folder(device_fd->get(), timestamp, util::UniqueFd(::fcntl(archive_fd->get(), F_DUPFD_CLOEXEC, 0)),
                         last ? root_fd->get() : device_fd->get());
  if (!archive && last && archive.error().code == EXDEV) {
    archive = retire_held_folder(device_fd->get(), timestamp, std::move(*archive_fd), device_fd->get());
  }
  if (!archive) return archive_failure(failure_text(archive.error()));
  retired.folders.push_back(std::move(*archive));
  if (!last) return retired;

  struct stat live {};
  if (::fstatat(root_fd->get(), udid.c_str(), &live, AT_SYMLINK_NOFOLLOW) == 0) {
    const auto live_failure = [](std::string text) {
      return std::unexpected("Couldn't remove the device's working backup: " + text);
    };
    auto live_fd = open_deletion_folder(root_fd->get(), udid, *root / udid);
    if (!live_fd) {
      // Anything but a folder or a link (a stray file) goes as a plain file would.
      if (S_ISLNK(live.st_mode) || S_ISDIR(live.st_mode)) return live_failure(live_fd.error());
      if (::unlinkat(root_fd->get(), udid.c_str(), 0) != 0) return live_failure(platform::os_error_text(errno));
    } else {
      auto backup = retire_held_folder(root_fd->get(), udid, std::move(*live_fd), root_fd->get());
      if (!backup) return live_failure(failure_text(backup.error()));
      retired.folders.push_back(std::move(*backup));
    }
    retired.result.removed_live_backup = true;
  }
  ::unlinkat(archives_fd->get(), udid.c_str(), AT_REMOVEDIR);  // only when empty
  return retired;
}

int finish_deletion(RetiredArchive& retired, const std::function<void()>& file_removed) {
  int first_failure = 0;
  for (auto& folder : retired.folders) {
    const int removed = remove_retired(folder, file_removed);
    if (first_failure == 0) first_failure = removed;
  }
  retired.folders.clear();
  return first_failure;
}

std::expected<DeleteArchiveResult, std::string> delete_archive_contents(const std::vector<fs::path>& roots,
                                                                        std::string_view id) {
  auto retired = retire_archive(roots, id);
  if (!retired) return std::unexpected(retired.error());
  if (const int failed = finish_deletion(*retired); failed != 0) {
    return std::unexpected("Couldn't delete the archive: " + platform::os_error_text(failed));
  }
  return retired->result;
}

void to_json(Json& out, const DeleteProgress& progress) {
  out = Json::object();
  out["id"] = progress.id;
  out["removed_files"] = progress.removed_files;
  out["done"] = progress.done;
  out["error"] = progress.error;
}

std::expected<DeleteArchiveResult, std::string> delete_archive(const host::AppHandle& app, std::string_view id) {
  auto parsed = parse_backup_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->timestamp) return std::unexpected(std::string("Not an archive id (need <udid>@<timestamp>)."));
  const auto roots = connected_locations(location_roots(app));
  std::expected<RetiredArchive, std::string> retired = std::unexpected(std::string());
  try {
    retired = app.runtime().run_blocking([roots, id = std::string(id)] { return retire_archive(roots, id); });
  } catch (const std::exception& failure) {
    return std::unexpected(std::string(failure.what()));
  }
  if (!retired) return std::unexpected(retired.error());
  const DeleteArchiveResult result = retired->result;
  // Out of sight now; the files go in the background, the page told how far it got. A process
  // ended meanwhile leaves the marked folders to the next start's sweep.
  auto removal = std::make_shared<RetiredArchive>(std::move(*retired));
  (void)app.runtime().spawn_blocking([app, removal, id = std::string(id)] {
    DeleteProgress progress{.id = id};
    auto last_shown = std::chrono::steady_clock::now();
    const auto emit = [&] { app.host().emit("delete-progress", util::to_compact_json(Json(progress))); };
    const int failed = finish_deletion(*removal, [&] {
      ++progress.removed_files;
      if (const auto now = std::chrono::steady_clock::now(); now - last_shown >= progress_interval) {
        last_shown = now;
        emit();
      }
    });
    progress.done = true;
    if (failed != 0) progress.error = "Couldn't delete the archive: " + platform::os_error_text(failed);
    emit();
    sweep_location_later(app, removal->root);
  });
  return result;
}

std::expected<void, std::string> remove_stray_archive_folder(const std::vector<std::string>& roots,
                                                             std::string_view location, std::string_view udid,
                                                             std::string_view folder) {
  const auto gone = [] { return std::unexpected(std::string("That folder is no longer there.")); };
  if (std::ranges::find(roots, location) == roots.end()) return gone();
  // Each name is one entry of its folder, whatever its bytes (a device folder "My Phone", a name
  // that is not UTF-8): nothing that climbs, and no marked leftover.
  const auto one_name = [](std::string_view name) {
    return !name.empty() && !name.starts_with('.') && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
  };
  if (!one_name(udid) || !one_name(folder)) return gone();
  // A folder named as a device is claimed like one; any other name is no device's.
  const auto device_id = parse_backup_id(udid);
  const bool is_device = device_id && !device_id->timestamp;
  const fs::path root(location);
  const fs::path device_path = root / "archives" / std::string(udid);
  const fs::path folder_path = device_path / std::string(folder);
  // Only a folder whose record names another archive: a real archive goes through delete_archive,
  // which looks after the live backup.
  const auto bytes = util::read_file(folder_path / "archive.json",
                                     {.final_link = util::FinalLink::refuse, .max_size = archive_record_max_bytes});
  if (!bytes) return gone();
  const auto info = parse_archive_info(*bytes);
  if (!info) return gone();
  if (info->udid == udid && info->timestamp == folder && info->id == std::string(udid) + "@" + std::string(folder)) {
    return std::unexpected(std::string("That folder is an archive, not a stray copy."));
  }

  const auto failure = [](std::string text) { return std::unexpected("Couldn't remove the folder: " + text); };
  auto root_fd = open_deletion_folder(AT_FDCWD, root.string(), root);
  if (!root_fd) return failure(root_fd.error());
  auto archives_fd = open_deletion_folder(root_fd->get(), "archives", root / "archives");
  if (!archives_fd) return failure(archives_fd.error());
  auto device_fd = open_deletion_folder(archives_fd->get(), std::string(udid), device_path);
  if (!device_fd) return failure(device_fd.error());
  auto folder_fd = open_deletion_folder(device_fd->get(), std::string(folder), folder_path);
  if (!folder_fd) return failure(folder_fd.error());
  std::optional<DeviceClaim> claim;
  if (is_device) {
    auto claimed = claim_device_at(udid, root_fd->get());
    if (!claimed) return std::unexpected(claimed.error());
    claim.emplace(std::move(*claimed));
  }
  // A stray is a copy made by hand, rarely large: taken out of sight and removed before the answer.
  auto retired = retire_held_folder(device_fd->get(), std::string(folder), std::move(*folder_fd), device_fd->get());
  if (!retired) return failure(failure_text(retired.error()));
  if (const int removed = remove_retired(*retired, [] {}); removed != 0) {
    return failure(platform::os_error_text(removed));
  }
  // A folder no device is named by goes with its last stray (only when empty).
  if (!is_device) ::unlinkat(archives_fd->get(), std::string(udid).c_str(), AT_REMOVEDIR);
  return {};
}

std::expected<void, std::string> remove_stray_archive(const host::AppHandle& app, std::string_view location,
                                                      std::string_view udid, std::string_view folder) {
  const auto roots = location_roots(app);
  try {
    return app.runtime().run_blocking(
        [roots, location = std::string(location), udid = std::string(udid), folder = std::string(folder)] {
          return remove_stray_archive_folder(roots, location, udid, folder);
        });
  } catch (const std::exception& failure) {
    return std::unexpected(std::string(failure.what()));
  }
}

}  // namespace vlm::archive
