// Opening a backup by identifier with the keys held in memory, and the keys for callers that
// locate the folder themselves. No lock of the key store is held while keys are derived or a
// folder is opened.

#include "backup/open_backup.hpp"

#include "archive/backup_dirs.hpp"
#include "backup/aes.hpp"
#include "backup/backup_keys.hpp"

namespace vlm::backup {

namespace fs = std::filesystem;

namespace {

// Keys derived from the password that open the folder; nothing otherwise.
std::optional<std::pair<OpenBackup, ClassKeys>> open_with_password(const fs::path& dir, std::string_view password) {
  auto keys = load_keybag(dir, password);
  if (!keys) return std::nullopt;
  auto opened = open_backup_dir(dir, *keys);
  if (!opened) return std::nullopt;
  return std::pair{std::move(*opened), std::move(*keys)};
}

// The folder opened with the keys cached for it (dropped when they no longer open it), else with
// the password remembered for the device, whose keys are then cached; nothing when neither opens it.
std::optional<std::pair<OpenBackup, ClassKeys>> open_with_held_secrets(BackupKeys& store, const fs::path& dir,
                                                                       std::string_view udid) {
  if (auto cached = store.cached_keys(dir)) {
    if (auto opened = open_backup_dir(dir, *cached)) return std::pair{std::move(*opened), std::move(*cached)};
    store.drop_keys(dir);
  }
  auto password = store.password(udid);
  if (!password) return std::nullopt;
  auto opened = open_with_password(dir, *password);
  wipe_secret(password->data(), password->size());
  if (opened) store.store_keys(dir, opened->second);
  return opened;
}

}  // namespace

std::expected<OpenBackup, OpenBackupError> open_backup_detailed(const host::AppHandle& app, std::string_view id) {
  auto dir = archive::resolve_backup_dir(app, id);
  if (!dir) return std::unexpected(OpenBackupError{OpenBackupError::Kind::failed, std::move(dir.error())});
  // Resolving has parsed the identifier already, so this parse succeeds.
  if (auto backup_id = archive::parse_backup_id(id)) {
    if (auto opened = open_with_held_secrets(app.state<BackupKeys>(), *dir, backup_id->udid)) {
      return std::move(opened->first);
    }
  }
  return open_backup_dir_detailed(*dir, std::nullopt);
}

std::expected<OpenBackup, std::string> open_backup(const host::AppHandle& app, std::string_view id) {
  auto opened = open_backup_detailed(app, id);
  if (!opened) return std::unexpected(std::move(opened.error().text));
  return std::move(*opened);
}

std::optional<ClassKeys> backup_keys_for(const host::AppHandle& app, const fs::path& dir, std::string_view udid) {
  auto opened = open_with_held_secrets(app.state<BackupKeys>(), dir, udid);
  if (!opened) return std::nullopt;
  return std::move(opened->second);
}

}  // namespace vlm::backup
