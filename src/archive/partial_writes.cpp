#include "archive/partial_writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "archive/backup_dirs.hpp"
#include "platform/folders.hpp"
#include "util/dir_fd.hpp"
#include "util/text.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view partial_marker = ".partial-";
constexpr std::string_view write_test_name = ".velmarinth-write-test";
constexpr std::size_t suffix_length = 24;  // util::unguessable_suffix's digits
constexpr std::time_t settle_seconds = 60;
constexpr std::chrono::seconds sweep_budget{30};

bool is_partial_write(std::string_view name) {
  const std::size_t at = name.rfind(partial_marker);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view suffix = name.substr(at + partial_marker.size());
  return suffix.size() == suffix_length && suffix.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The write test of a new location, and its temporary file, as a killed add_location leaves them.
bool is_write_test(std::string_view name) {
  return name == write_test_name || (name.starts_with(write_test_name) && is_partial_write(name) &&
                                     name.size() == write_test_name.size() + partial_marker.size() + suffix_length);
}

// The names in the held folder `folder` that `wanted` accepts; none when it cannot be listed.
std::vector<std::string> names_in(int folder, bool (*wanted)(std::string_view)) {
  std::vector<std::string> names = util::names_in(folder).value_or(std::vector<std::string>{});
  std::erase_if(names, [wanted](const std::string& name) { return !wanted(name); });
  return names;
}

bool any_name(std::string_view name) { return !name.starts_with('.'); }

struct Sweep {
  std::time_t now = std::time(nullptr);
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + sweep_budget;
  bool past() const { return std::chrono::steady_clock::now() >= deadline; }
};

// Whether only this user may add or rename entries in the folder: then none of its names can be
// another user's rename of a file of the user's.
bool only_ours_write(const struct stat& folder) {
  return folder.st_uid == ::geteuid() && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Removes the settled regular files of this user on the folder's own volume whose names `wanted`
// accepts, in the held folder `folder`. In a folder others may write (a shared location), such a
// name proves nothing: another user can rename the user's own file to it. There they are left,
// and named on the error output.
void sweep_at(int folder, bool (*wanted)(std::string_view), const Sweep& sweep, const fs::path& shown) {
  struct stat here {};
  if (::fstat(folder, &here) != 0) return;
  for (const auto& name : names_in(folder, wanted)) {
    if (sweep.past()) return;
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid() || info.st_dev != here.st_dev) {
      continue;
    }
    if (sweep.now - info.st_mtime < settle_seconds) continue;
    if (!only_ours_write(here)) {
      std::fprintf(stderr, "[leftovers] leaving %s: others may write its folder\n",
                   util::escaped_utf8((shown / name).string()).c_str());
      continue;
    }
    ::unlinkat(folder, name.c_str(), 0);
  }
}

// Each folder (no link) directly inside the held folder `folder`, held in its turn.
template <typename Each>
void for_each_child_folder(int folder, const fs::path& shown, const Sweep& sweep, Each each) {
  for (const auto& name : names_in(folder, any_name)) {
    if (sweep.past()) return;
    auto child = util::open_folder_at(folder, name);
    if (child) each(child->get(), shown / name);
  }
}

void sweep_location(const fs::path& root, const Sweep& sweep) {
  // The write test lies in the folder the user chose: the root's parent, or the root itself.
  if (auto chosen = util::open_folder_at(AT_FDCWD, root.parent_path().string())) {
    sweep_at(chosen->get(), is_write_test, sweep, root.parent_path());
  }
  // Every level by descriptor, never through a link: a root or `archives` that is a link to
  // elsewhere is used as chosen, but nothing is removed through it.
  auto root_fd = util::open_folder_at(AT_FDCWD, root.string());
  if (!root_fd) return;
  sweep_at(root_fd->get(), is_partial_write, sweep, root);
  sweep_at(root_fd->get(), is_write_test, sweep, root);
  // The live backups, one folder per device, and the archives below archives/<udid>/.
  for_each_child_folder(root_fd->get(), root, sweep,
                        [&](int live, const fs::path& shown) { sweep_at(live, is_partial_write, sweep, shown); });
  auto archives = util::open_folder_at(root_fd->get(), "archives");
  if (!archives) return;
  for_each_child_folder(archives->get(), root / "archives", sweep, [&](int device, const fs::path& device_path) {
    for_each_child_folder(device, device_path, sweep, [&](int archive, const fs::path& shown) {
      sweep_at(archive, is_partial_write, sweep, shown);
    });
  });
}

}  // namespace

void sweep_partial_writes(const fs::path& folder) {
  auto held = util::open_folder_at(AT_FDCWD, folder.string());
  if (held) sweep_at(held->get(), is_partial_write, Sweep{}, folder);
}

void sweep_leftover_partial_writes(const host::AppHandle& app) {
  const Sweep sweep;
  if (const auto config = platform::app_config_dir()) {
    if (auto held = util::open_folder_at(AT_FDCWD, config->string())) {
      sweep_at(held->get(), is_partial_write, sweep, *config);
    }
  }
  for (const auto& root : connected_locations(location_roots(app))) sweep_location(root, sweep);
}

}  // namespace vlm::archive
