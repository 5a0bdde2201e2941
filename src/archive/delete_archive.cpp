/*
 * Deletes one archive, given as <udid>@<timestamp>, and removes the device's live backup too when
 * no other archive of that device is found in the same location. delete_archive checks the id,
 * claims the device and passes the connected locations to delete_archive_contents, which does the
 * disk work in a blocking task. The claim is a local, so it stays held until that task has
 * returned.
 */
#include "archive/delete_archive.hpp"

#include "archive/backup_dirs.hpp"
#include "archive/device_busy.hpp"
#include "platform/folders.hpp"

namespace vlm::archive {

namespace fs = std::filesystem;

void to_json(Json& out, const DeleteArchiveResult& result) {
  out = Json::object();
  out["removed_live_backup"] = result.removed_live_backup;
}

std::expected<DeleteArchiveResult, std::string> delete_archive_contents(const std::vector<fs::path>& roots,
                                                                        std::string_view id) {
  auto parsed = parse_backup_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->timestamp) return std::unexpected(std::string("Not an archive id (need <udid>@<timestamp>)."));
  // The first location holding the folder wins: for "A@T" that is <root>/archives/A/T, with the
  // live backup at <root>/A. Copies in later locations stay untouched.
  const fs::path* root = nullptr;
  for (const auto& candidate : roots) {
    std::error_code ignored;
    if (fs::is_directory(candidate / "archives" / parsed->udid / *parsed->timestamp, ignored)) {
      root = &candidate;
      break;
    }
  }
  if (root == nullptr) return std::unexpected(std::string("That archive no longer exists."));
  const fs::path device_archives = *root / "archives" / parsed->udid;
  const fs::path live = *root / parsed->udid;

  // Removal comes before the listing below, or this archive would count as a remaining one. A
  // failure here returns before the live backup is touched.
  std::error_code error;
  fs::remove_all(device_archives / *parsed->timestamp, error);
  if (error) return std::unexpected("Couldn't delete the archive: " + platform::os_error_text(error));

  // When the folder cannot be listed, another archive may still be there: keep the live backup.
  fs::directory_iterator entries(device_archives, error);
  if (error) return DeleteArchiveResult{};
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return DeleteArchiveResult{};
    // Only an entry with an archive.json counts as an archive; a leftover folder without one
    // doesn't keep the live backup.
    std::error_code ignored;
    if (fs::exists(entries->path() / "archive.json", ignored)) return DeleteArchiveResult{};
  }

  DeleteArchiveResult result;
  std::error_code ignored;
  if (fs::exists(live, ignored)) {
    fs::remove_all(live, error);
    // The archive itself is already gone when this error is returned.
    if (error) return std::unexpected("Couldn't remove the device's working backup: " + platform::os_error_text(error));
    result.removed_live_backup = true;
  }
  fs::remove(device_archives, ignored);  // only when empty
  return result;
}

std::expected<DeleteArchiveResult, std::string> delete_archive(const host::AppHandle& app, std::string_view id) {
  auto parsed = parse_backup_id(id);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->timestamp) return std::unexpected(std::string("Not an archive id (need <udid>@<timestamp>)."));
  auto claim = claim_device(parsed->udid);
  if (!claim) return std::unexpected(claim.error());
  const auto roots = connected_locations(location_roots(app));
  try {
    // The task owns copies of the locations and the id, not the caller's view.
    return app.runtime().run_blocking([roots, id = std::string(id)] { return delete_archive_contents(roots, id); });
  } catch (const std::exception& failure) {
    return std::unexpected(std::string(failure.what()));
  }
}

}  // namespace vlm::archive
