/*
 * Keeps unlocked class keys and backup passwords in memory and clears them, together with the
 * decrypted work folders on disk, when they no longer apply. The BackupKeys methods each take the
 * one mutex that guards their map, while the free functions fetch the shared instance from the
 * app's state and combine those calls with folder removal. In the two functions that also delete
 * work folders, the in-memory entries go first and the disk follows.
 */
#include "backup/backup_keys.hpp"

#include "archive/backup_dirs.hpp"
#include "backup/aes.hpp"
#include "backup/work_dir.hpp"
#include "util/text.hpp"

namespace vlm::backup {

namespace fs = std::filesystem;

namespace {

// Must run while the string still owns its buffer, so callers do this before assigning over it or
// erasing it.
void wipe_password(std::string& password) { wipe_secret(password.data(), password.size()); }

// Best effort: a backup with no work folder path is skipped, and a failed removal is ignored.
void remove_work_dir_of(const fs::path& backup_dir) {
  auto work = decryption_work_dir(backup_dir);
  if (!work) return;
  std::error_code ignored;
  fs::remove_all(*work, ignored);
}

}  // namespace

// Only passwords need a loop here, because each ClassKey wipes its own bytes when the map is
// destroyed.
BackupKeys::~BackupKeys() {
  for (auto& [udid, password] : passwords_) wipe_password(password);
}

std::optional<ClassKeys> BackupKeys::cached_keys(const fs::path& folder) const {
  std::lock_guard lock(class_keys_mutex_);
  const auto found = class_keys_.find(folder);
  if (found == class_keys_.end()) return std::nullopt;
  // The copy is made before the lock is released, so a later drop can't invalidate what the caller
  // holds.
  return found->second;
}

void BackupKeys::store_keys(const fs::path& folder, ClassKeys keys) {
  std::lock_guard lock(class_keys_mutex_);
  class_keys_.insert_or_assign(folder, std::move(keys));
}

void BackupKeys::drop_keys(const fs::path& folder) {
  std::lock_guard lock(class_keys_mutex_);
  class_keys_.erase(folder);
}

void BackupKeys::drop_keys_containing(std::string_view text) {
  std::lock_guard lock(class_keys_mutex_);
  // Matches by substring, so a UDID finds both root/UDID and root/archives/UDID/name. An empty
  // text would match every folder.
  std::erase_if(class_keys_, [&](const auto& entry) {
    return util::utf8_lossy(entry.first.string()).find(text) != std::string::npos;
  });
}

std::optional<std::string> BackupKeys::password(std::string_view udid) const {
  std::lock_guard lock(passwords_mutex_);
  const auto found = passwords_.find(udid);
  if (found == passwords_.end()) return std::nullopt;
  return found->second;
}

void BackupKeys::remember_password(std::string_view udid, std::string password) {
  std::lock_guard lock(passwords_mutex_);
  auto found = passwords_.find(udid);
  if (found == passwords_.end()) {
    passwords_.emplace(std::string(udid), std::move(password));
    return;
  }
  wipe_password(found->second);
  found->second = std::move(password);
}

void BackupKeys::forget_password(std::string_view udid) {
  std::lock_guard lock(passwords_mutex_);
  auto found = passwords_.find(udid);
  if (found == passwords_.end()) return;
  wipe_password(found->second);
  passwords_.erase(found);
}

void remember_backup_password(const host::AppHandle& app, std::string_view udid, std::string password) {
  app.state<BackupKeys>().remember_password(udid, std::move(password));
}

void forget_device_backup_secrets(const host::AppHandle& app, std::string_view udid) {
  auto& store = app.state<BackupKeys>();
  store.forget_password(udid);
  store.drop_keys_containing(udid);

  // The device's archives may lie in any location, so every connected one is cleaned.
  for (const auto& root : archive::connected_locations(archive::location_roots(app))) {
    remove_work_dir_of(root / std::string(udid));
    // With the error code overload a missing archives folder doesn't throw; the loop simply has
    // nothing to visit.
    std::error_code error;
    for (fs::directory_iterator entry(root / "archives" / std::string(udid), error), end; !error && entry != end;
         entry.increment(error)) {
      remove_work_dir_of(entry->path());
    }
  }
}

void forget_live_backup_keys(const host::AppHandle& app, std::string_view udid) {
  // The backup run writes the live backup under the device's own storage root.
  auto root = archive::device_storage_root(app, udid);
  if (!root) return;
  const fs::path live = *root / std::string(udid);
  // The path must equal the stored key exactly, so keys cached for the device's archived backups
  // stay, as does its password.
  app.state<BackupKeys>().drop_keys(live);
  remove_work_dir_of(live);
}

}  // namespace vlm::backup
