#pragma once
// Deleting an archive; with the device's last archive in its location, its live backup there too.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.hpp"
#include "util/file_lock.hpp"
#include "util/json.hpp"
#include "util/unique_fd.hpp"

namespace vlm::archive {

struct DeleteArchiveResult {
  bool removed_live_backup = false;  // this call found <root>/<udid> and removed it
};

void to_json(Json& out, const DeleteArchiveResult& result);

// A folder a deletion has renamed to ".deleting-<name>-<hex>" and holds (open and locked) until
// its files are gone.
struct RetiredFolder {
  util::UniqueFd parent{-1};
  std::string marked;
  util::UniqueFd held{-1};
  util::FileLock working;
};

// What a deletion has taken out of sight and is still to remove: the archive and, for the
// device's last archive there, its live backup (both then under marked names in the root).
struct RetiredArchive {
  DeleteArchiveResult result;
  std::filesystem::path root;
  std::vector<RetiredFolder> folders;
};

// The "delete-progress" event of a removal that goes on after the command answered.
struct DeleteProgress {
  std::string id;
  std::uint64_t removed_files = 0;
  bool done = false;
  std::optional<std::string> error;  // the removal stopped; the next start goes on with it
};
void to_json(Json& out, const DeleteProgress& progress);

// Finds the archive over the connected roots in settings order, claims its device for the moment
// and renames the archive (and, with the last one, the live backup) out of sight.
std::expected<RetiredArchive, std::string> retire_archive(const std::vector<std::filesystem::path>& roots,
                                                          std::string_view id);

// Removes what `retired` holds; `file_removed` runs after each file. 0 or the errno of the first failure.
int finish_deletion(RetiredArchive& retired, const std::function<void()>& file_removed = {});

// Both steps at once, blocking.
std::expected<DeleteArchiveResult, std::string> delete_archive_contents(const std::vector<std::filesystem::path>& roots,
                                                                        std::string_view id);

// The command: retires the archive on the blocking pool and answers; the removal goes on there in
// the background, reported by "delete-progress" events.
std::expected<DeleteArchiveResult, std::string> delete_archive(const host::AppHandle& app, std::string_view id);

// Removes a stray folder <location>/archives/<udid>/<folder> (one whose archive.json names another
// archive), held by descriptor like a deletion; `location` must be one of `roots` (settings texts).
// `udid` and `folder` are the names' bytes, any a file system allows in one name: `udid` need not
// name a device ("My Phone"), and such a folder goes with its last stray. Nothing else of the
// device is touched.
std::expected<void, std::string> remove_stray_archive_folder(const std::vector<std::string>& roots,
                                                             std::string_view location, std::string_view udid,
                                                             std::string_view folder);

// The command: the settings' locations, the work on the blocking pool.
std::expected<void, std::string> remove_stray_archive(const host::AppHandle& app, std::string_view location,
                                                      std::string_view udid, std::string_view folder);

}  // namespace vlm::archive
