#include "archive/leftovers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "archive/backup_dirs.hpp"
#include "archive/leftover_marks.hpp"
#include "util/dir_fd.hpp"
#include "util/file_lock.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

namespace {

// A sweep that runs after the work it would delay still ends: what is left goes next time.
constexpr std::chrono::seconds background_budget{30};

// The names in the held folder `folder` that start with `prefix`; none when it cannot be listed.
std::vector<std::string> names_starting_with(int folder, std::string_view prefix) {
  std::vector<std::string> names = util::names_in(folder).value_or(std::vector<std::string>{});
  std::erase_if(names, [prefix](const std::string& name) { return !name.starts_with(prefix); });
  return names;
}

// Only what this user made on the volume of the folder swept is ours: a marked name another user
// planted, or one on a drive mounted below, is no leftover of ours.
bool is_ours(const struct stat& info, dev_t device) { return info.st_uid == ::geteuid() && info.st_dev == device; }

// A marked name this application did not give: another user who can write the folder may have
// renamed the user's own folder so, or an earlier version left it unrecorded. It stays.
void report_unmarked(const fs::path& shown, const std::string& name) {
  std::fprintf(stderr, "[leftovers] leaving %s: not marked by this application\n",
               util::escaped_utf8((shown / name).string()).c_str());
}

// A folder made by work that ended before it recorded the folder's inode: removed when it is
// empty and no process holds it. True when it went.
bool remove_pending(int folder, const std::string& name) {
  const util::UniqueFd held(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (held.get() < 0) return false;
  const auto locked =
      util::lock_descriptor(util::UniqueFd(::fcntl(held.get(), F_DUPFD_CLOEXEC, 0)), util::LockWait::fail_if_held);
  if (!locked) return false;
  // Only ever empty: rmdir refuses a folder with anything in it.
  if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) return false;
  forget_marked_entry(folder, name);
  return true;
}

// Removes one leftover unless a process works in it; false when it should have gone and is still
// there.
bool remove_leftover(int folder, const struct stat& here, const std::string& name, const MarkedEntries& marks,
                     const fs::path& shown) {
  struct stat seen {};
  if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!is_ours(seen, here.st_dev)) return true;
  if (!marks.holds(here, name, seen)) {
    if (S_ISDIR(seen.st_mode) && marks.pending(here, name) && remove_pending(folder, name)) return true;
    report_unmarked(shown, name);
    return true;
  }
  if (!S_ISDIR(seen.st_mode)) {
    // A link or a file under a marked name is ours to drop too; it is removed, never followed.
    return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
  }
  const util::UniqueFd held(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (held.get() < 0) return errno == ENOENT;
  struct stat opened {};
  if (::fstat(held.get(), &opened) != 0 || opened.st_ino != seen.st_ino || !is_ours(opened, here.st_dev)) return true;
  // Taken on a second descriptor of the same open folder, so the lock lasts as long as `held`.
  const auto locked =
      util::lock_descriptor(util::UniqueFd(::fcntl(held.get(), F_DUPFD_CLOEXEC, 0)), util::LockWait::fail_if_held);
  if (!locked) return true;  // work runs in it, or no one can tell
  util::empty_held_folder(held.get());
  const bool gone = ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
  if (gone) forget_marked_entry(folder, name);
  return gone;
}

bool past(const Deadline& deadline) { return deadline && std::chrono::steady_clock::now() >= *deadline; }

std::vector<std::string> device_folders_in(int archives) {
  std::vector<std::string> devices;
  for (auto& name : names_starting_with(archives, "")) {
    if (!name.starts_with('.')) devices.push_back(std::move(name));
  }
  return devices;
}

// The roots a background sweep works in now; a second sweep of one of them is not started.
std::mutex sweeping_mutex;
std::set<fs::path> sweeping;

}  // namespace

bool remove_leftovers_at(int folder, std::string_view prefix, const MarkedEntries& marks, const fs::path& shown,
                         const Deadline& deadline) {
  struct stat here {};
  if (::fstat(folder, &here) != 0) return false;
  bool all_gone = true;
  for (const auto& name : names_starting_with(folder, prefix)) {
    if (past(deadline)) return false;
    if (!remove_leftover(folder, here, name, marks, shown)) all_gone = false;
  }
  return all_gone;
}

void remove_location_leftovers(const fs::path& root, const Deadline& deadline) {
  // Every level by descriptor and never through a link: a location whose folder, `archives` or
  // device folder is a link to elsewhere is used as chosen, but nothing is removed through it.
  auto root_fd = util::open_folder_at(AT_FDCWD, root.string());
  if (!root_fd) return;
  // Read once: what is recorded later belongs to work that runs now, which holds its folder.
  const MarkedEntries marks = MarkedEntries::load();
  remove_leftovers_at(root_fd->get(), deleting_prefix, marks, root, deadline);
  drop_stale_marks(root_fd->get());
  auto archives = util::open_folder_at(root_fd->get(), "archives");
  if (!archives) return;
  remove_leftovers_at(archives->get(), import_prefix, marks, root / "archives", deadline);
  drop_stale_marks(archives->get());
  for (const auto& device : device_folders_in(archives->get())) {
    if (past(deadline)) return;
    auto device_fd = util::open_folder_at(archives->get(), device);
    if (!device_fd) continue;
    const fs::path shown = root / "archives" / device;
    remove_leftovers_at(device_fd->get(), build_prefix, marks, shown, deadline);
    remove_leftovers_at(device_fd->get(), deleting_prefix, marks, shown, deadline);
    drop_stale_marks(device_fd->get());
  }
}

void sweep_location_later(const host::AppHandle& app, const fs::path& root) {
  {
    const std::lock_guard lock(sweeping_mutex);
    if (!sweeping.insert(root).second) return;
  }
  (void)app.runtime().spawn_blocking([root] {
    remove_location_leftovers(root, std::chrono::steady_clock::now() + background_budget);
    const std::lock_guard lock(sweeping_mutex);
    sweeping.erase(root);
  });
}

void sweep_storage_leftovers(const host::AppHandle& app) {
  // Nothing waits for it: the next run of each job sweeps its own folder again.
  for (const auto& root : connected_locations(location_roots(app))) sweep_location_later(app, root);
}

}  // namespace vlm::archive
