/*
 * Keeps a list, in one JSON file, of directory entries identified by their parent folder's device
 * and inode, their name, and their own device and inode. Changes go through change_marks, which
 * holds a file lock while it reads the whole list, lets a callback edit it and writes it back if
 * the callback reports a change. A new folder is recorded twice, first with zeros for its identity
 * and then with the real one, so a reader can tell an unfinished creation from a completed one.
 * MarkedEntries is a snapshot taken under the same lock, and later changes don't reach it.
 */
#include "archive/leftover_marks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <optional>

#include "platform/folders.hpp"
#include "util/atomic_file.hpp"
#include "util/file_lock.hpp"
#include "util/json.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

namespace {

// Names are kept as bytes (hexadecimal): a folder name need not be UTF-8, which JSON text must be.
constexpr std::string_view marks_file_name = "leftover-marks.json";
// A record is a few hundred bytes, and only killed work leaves one behind for long.
constexpr std::size_t marks_max_bytes = std::size_t{4} << 20;
// A record written just before its rename is not yet stale.
constexpr std::int64_t settle_seconds = 60;
// A record of a drive not seen for so long goes, so the file stays small; its leftover then stays.
constexpr std::int64_t kept_seconds = std::int64_t{90} * 24 * 60 * 60;

// Without a configuration folder, a change fails with an error, while MarkedEntries::load gives an
// empty set that matches nothing.
std::optional<fs::path> marks_path() {
  const auto config = platform::app_config_dir();
  if (!config) return std::nullopt;
  return *config / marks_file_name;
}

std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Rejects a malformed record whole. read_marks then skips it and keeps the others, so the next
// write drops it from the file.
std::optional<MarkedEntry> entry_from_json(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto folder = value.find("folder");
  const auto name = value.find("name");
  const auto entry = value.find("entry");
  const auto at = value.find("at");
  if (folder == value.end() || name == value.end() || entry == value.end() || at == value.end()) return std::nullopt;
  if (!folder->is_array() || folder->size() != 2 || !entry->is_array() || entry->size() != 2 || !name->is_string() ||
      !at->is_number_integer()) {
    return std::nullopt;
  }
  for (const Json* pair : {&*folder, &*entry}) {
    // Checked before the conversion below, which would turn a negative or fractional number into
    // some other device or inode without an error.
    if (!(*pair)[0].is_number_unsigned() || !(*pair)[1].is_number_unsigned()) return std::nullopt;
  }
  auto bytes = util::bytes_of_hex(name->get<std::string>());
  if (!bytes) return std::nullopt;
  return MarkedEntry{(*folder)[0].get<std::uint64_t>(), (*folder)[1].get<std::uint64_t>(), std::move(*bytes),
                     (*entry)[0].get<std::uint64_t>(),  (*entry)[1].get<std::uint64_t>(),  at->get<std::int64_t>()};
}

// The records of the file; an unreadable file reads as none (so nothing is removed).
std::vector<MarkedEntry> read_marks(const fs::path& path) {
  std::vector<MarkedEntry> entries;
  const auto text = util::read_file(path, {.final_link = util::FinalLink::refuse, .max_size = marks_max_bytes});
  if (!text) return entries;
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object, so the
  // next check returns the empty list.
  const Json document = Json::parse(*text, nullptr, false);
  if (!document.is_object()) return entries;
  const auto marks = document.find("marks");
  if (marks == document.end() || !marks->is_array()) return entries;
  for (const auto& value : *marks) {
    if (auto entry = entry_from_json(value)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<void, std::string> write_marks(const fs::path& path, std::vector<MarkedEntry> entries) {
  const std::int64_t now = now_seconds();
  // Records age out only when something else causes a write. The limit is 7,776,000 seconds: a
  // record exactly that old stays, and one second more removes it. A time in the future gives a
  // negative age and stays.
  std::erase_if(entries, [now](const MarkedEntry& entry) { return now - entry.recorded_at > kept_seconds; });
  Json marks = Json::array();
  for (const auto& entry : entries) {
    Json value = Json::object();
    value["folder"] = Json::array({entry.folder_device, entry.folder_inode});
    value["name"] = util::hex_of_bytes(entry.name);
    value["entry"] = Json::array({entry.device, entry.inode});
    value["at"] = entry.recorded_at;
    marks.push_back(std::move(value));
  }
  Json document = Json::object();
  document["marks"] = std::move(marks);
  return util::write_file_atomic(path, util::to_compact_json(document) + "\n");
}

// Changes the records under their lock, between this process's threads and other processes.
template <typename Change>
std::expected<void, std::string> change_marks(Change change) {
  const auto path = marks_path();
  if (!path) return std::unexpected(std::string("The configuration folder can't be found."));
  if (const std::error_code made = util::create_private_folders(path->parent_path())) {
    return std::unexpected(util::os_error_text(made.value()));
  }
  // Held from the read to the end of the write. Otherwise two processes could start from the same
  // list, and the later write would lose the other's record.
  const util::FileGuard guard(*path);
  std::vector<MarkedEntry> entries = read_marks(*path);
  // The callback returns whether it changed the list; false counts as success and leaves the file
  // untouched.
  if (!change(entries)) return {};
  return write_marks(*path, std::move(entries));
}

// Compares only the parent folder and the name, not the entry's own identity, so a record is found
// even when its inode is still zero or is out of date.
bool names(const MarkedEntry& entry, const struct stat& folder, std::string_view name) {
  return entry.folder_device == folder.st_dev && entry.folder_inode == folder.st_ino && entry.name == name;
}

}  // namespace

std::expected<void, std::string> record_marked_entry(int folder, std::string_view name, const struct stat& entry) {
  struct stat here {};
  if (::fstat(folder, &here) != 0) return std::unexpected(util::os_error_text(errno));
  auto recorded = change_marks([&](std::vector<MarkedEntry>& entries) {
    // Keeps one record per folder and name: the second call from create_marked_folder_at replaces
    // the one with zeros and renews its time.
    std::erase_if(entries, [&](const MarkedEntry& old) { return names(old, here, name); });
    entries.push_back(
        MarkedEntry{here.st_dev, here.st_ino, std::string(name), entry.st_dev, entry.st_ino, now_seconds()});
    return true;
  });
  if (!recorded) return std::unexpected("Couldn't record the work folder: " + recorded.error());
  return {};
}

void forget_marked_entry(int folder, std::string_view name) {
  struct stat here {};
  if (::fstat(folder, &here) != 0) return;
  (void)change_marks([&](std::vector<MarkedEntry>& entries) {
    return std::erase_if(entries, [&](const MarkedEntry& old) { return names(old, here, name); }) > 0;
  });
}

std::expected<util::CreatedFolder, std::string> create_marked_folder_at(int parent, std::string_view prefix) {
  constexpr int attempts = 16;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto suffix = util::unguessable_suffix();
    if (!suffix) return std::unexpected(util::os_error_text(suffix.error()));
    std::string name = std::string(prefix) + *suffix;
    // Recorded before it exists, with no inode yet: a process killed between the two steps leaves
    // a folder that the sweep may still take, as long as it is empty (see MarkedEntries::pending).
    struct stat none {};
    if (auto recorded = record_marked_entry(parent, name, none); !recorded) return std::unexpected(recorded.error());
    if (::mkdirat(parent, name.c_str(), 0700) != 0) {
      // Saved first, because the file work in forget_marked_entry can overwrite errno.
      const int code = errno;
      forget_marked_entry(parent, name);
      if (code == EEXIST) continue;
      return std::unexpected(util::os_error_text(code));
    }
    // The inode is read through the descriptor that is returned, so the record describes the very
    // folder the caller will work in.
    auto fd = util::open_folder_at(parent, name);
    struct stat info {};
    std::expected<void, std::string> recorded = std::unexpected(std::string());
    if (!fd) {
      recorded = std::unexpected(util::os_error_text(fd.error()));
    } else if (::fstat(fd->get(), &info) != 0) {
      recorded = std::unexpected(util::os_error_text(errno));
    } else {
      recorded = record_marked_entry(parent, name, info);
    }
    if (!recorded) {
      ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);  // still empty
      // Comes after the removal: a kill between the two leaves a record without a folder, which
      // drop_stale_marks clears, rather than a folder without a record.
      forget_marked_entry(parent, name);
      return std::unexpected(recorded.error());
    }
    return util::CreatedFolder{std::move(name), std::move(*fd)};
  }
  return std::unexpected(util::os_error_text(EEXIST));
}

MarkedEntries MarkedEntries::load() {
  MarkedEntries loaded;
  if (const auto path = marks_path()) {
    const util::FileGuard guard(*path);
    loaded.entries_ = read_marks(*path);
  }
  return loaded;
}

// The name alone isn't enough: if inode 500 was recorded and the name now reaches inode 501, the
// answer is false.
bool MarkedEntries::holds(const struct stat& folder, std::string_view name, const struct stat& entry) const {
  return std::ranges::any_of(entries_, [&](const MarkedEntry& marked) {
    return names(marked, folder, name) && marked.device == entry.st_dev && marked.inode == entry.st_ino;
  });
}

bool MarkedEntries::pending(const struct stat& folder, std::string_view name) const {
  return std::ranges::any_of(entries_, [&](const MarkedEntry& marked) {
    return names(marked, folder, name) && marked.device == 0 && marked.inode == 0;
  });
}

void drop_stale_marks(int folder) {
  struct stat here {};
  if (::fstat(folder, &here) != 0) return;
  const std::int64_t now = now_seconds();
  (void)change_marks([&](std::vector<MarkedEntry>& entries) {
    return std::erase_if(entries, [&](const MarkedEntry& entry) {
             if (entry.folder_device != here.st_dev || entry.folder_inode != here.st_ino) return false;
             // At 59 seconds a record is kept; at 60 it goes on to the checks below. One written
             // after `now` was taken has a negative age and is kept too.
             if (now - entry.recorded_at < settle_seconds) return false;
             struct stat seen {};
             // Only ENOENT proves the name is gone; after any other error the record stays. A link
             // is compared as itself, not as its target.
             if (::fstatat(folder, entry.name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
             // A record still holding zeros never matches a real entry, so it is dropped here once
             // old enough. A sweep must therefore try its removals before calling this.
             return seen.st_dev != entry.device || seen.st_ino != entry.inode;
           }) > 0;
  });
}

}  // namespace vlm::archive
