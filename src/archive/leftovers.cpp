#include "archive/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "archive/backup_dirs.hpp"
#include "util/dir_fd.hpp"
#include "util/file_lock.hpp"
#include "util/runtime.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_starting_with(int folder, std::string_view prefix) {
  std::vector<std::string> names;
  const int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (listing == nullptr) {
    if (listed >= 0) ::close(listed);
    return names;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  ::rewinddir(listing);
  while (const dirent* entry = ::readdir(listing)) {
    if (std::string_view(entry->d_name).starts_with(prefix)) names.emplace_back(entry->d_name);
  }
  return names;
}

// Removes one leftover unless a process works in it; false when it should have gone and is still
// there.
bool remove_leftover(int folder, const std::string& name, Unlockable unlockable) {
  const util::UniqueFd held(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (held.get() < 0) {
    // A link or a file under a marked name is ours to drop too; it is removed, never followed.
    if (errno == ENOENT) return true;
    return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
  }
  // Taken on a second descriptor of the same open folder, so the lock lasts as long as `held`.
  const auto locked =
      util::lock_descriptor(util::UniqueFd(::fcntl(held.get(), F_DUPFD_CLOEXEC, 0)), util::LockWait::fail_if_held);
  if (!locked && locked.error() == util::LockFailure::held) return true;  // not a leftover: work runs in it
  if (!locked && unlockable == Unlockable::keep) return true;
  util::empty_held_folder(held.get());
  return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

bool remove_leftovers_at(int folder, std::string_view prefix, Unlockable unlockable) {
  bool all_gone = true;
  for (const auto& name : names_starting_with(folder, prefix)) {
    if (!remove_leftover(folder, name, unlockable)) all_gone = false;
  }
  return all_gone;
}

void remove_location_leftovers(const fs::path& root) {
  const util::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return;
  remove_leftovers_at(root_fd.get(), deleting_prefix, Unlockable::keep);
  auto archives = util::open_folder_at(root_fd.get(), "archives");
  if (!archives) return;
  remove_leftovers_at(archives->get(), import_prefix, Unlockable::keep);
  const int listed = ::fcntl(archives->get(), F_DUPFD_CLOEXEC, 0);
  DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (listing == nullptr) {
    if (listed >= 0) ::close(listed);
    return;
  }
  std::vector<std::string> devices;
  {
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (!name.starts_with('.')) devices.emplace_back(name);
    }
  }
  for (const auto& device : devices) {
    auto device_fd = util::open_folder_at(archives->get(), device);
    if (!device_fd) continue;
    remove_leftovers_at(device_fd->get(), build_prefix, Unlockable::keep);
    remove_leftovers_at(device_fd->get(), deleting_prefix, Unlockable::keep);
  }
}

void sweep_storage_leftovers(const host::AppHandle& app) {
  auto roots = connected_locations(location_roots(app));
  if (roots.empty()) return;
  // Nothing waits for it: the next run of each job sweeps its own folder again.
  (void)app.runtime().spawn_blocking([roots = std::move(roots)] {
    for (const auto& root : roots) remove_location_leftovers(root);
  });
}

}  // namespace vlm::archive
