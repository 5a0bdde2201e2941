#pragma once
// The record of the entries this user's application put under a marked name (a build, import or
// deletion folder, see leftovers.hpp): "leftover-marks.json" in the configuration folder, one per
// user. A marked name alone proves nothing: another user who can write a shared location can
// rename the user's own live backup or `archives` folder to ".deleting-…", which a sweep trusting
// the name would remove. So every such entry is recorded (the folder it lies in, its name, its
// device and inode) before it gets the name, and a sweep removes only what it finds recorded.
// A record whose entry is gone (a kill between the record and the rename, or work that ended) is
// dropped by the next sweep of its folder.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/dir_fd.hpp"

namespace vlm::archive {

// Records that `name` in the held folder `folder` is, or is about to be, the entry `entry`; written
// atomically under the record's lock. The error is a sentence; the caller then leaves the name
// unused, for no sweep could ever remove what it left there.
std::expected<void, std::string> record_marked_entry(int folder, std::string_view name, const struct stat& entry);

// Drops the record of `name` in the held folder `folder`, once its work is done; failures are ignored.
void forget_marked_entry(int folder, std::string_view name);

// Creates a new folder "<prefix><unguessable suffix>" (mode 0700) in `parent`, exclusively, as
// util::create_unique_folder_at does: its name is recorded before the folder is made, and its inode
// as soon as it is, before anything is written in it.
std::expected<util::CreatedFolder, std::string> create_marked_folder_at(int parent, std::string_view prefix);

// One recorded entry: the folder it lies in and itself, each by device and inode; its name as bytes.
struct MarkedEntry {
  std::uint64_t folder_device = 0;
  std::uint64_t folder_inode = 0;
  std::string name;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t recorded_at = 0;  // seconds since the epoch

  bool operator==(const MarkedEntry&) const = default;
};

// The records as one sweep reads them, once; none when the file is missing or unreadable (then
// nothing is removed).
class MarkedEntries {
 public:
  static MarkedEntries load();
  // Whether `name` in the folder described by `folder` was recorded as the entry `entry`.
  bool holds(const struct stat& folder, std::string_view name, const struct stat& entry) const;
  // Whether `name` there was recorded before its folder was made, by a process that ended before
  // it recorded the inode: only an empty folder may go then, which is all such a process made.
  bool pending(const struct stat& folder, std::string_view name) const;

 private:
  std::vector<MarkedEntry> entries_;
};

// Drops the records of the held folder `folder` whose name no longer reaches their entry, once
// they are over a minute old (a record written just before its rename is left to it).
void drop_stale_marks(int folder);

}  // namespace vlm::archive
