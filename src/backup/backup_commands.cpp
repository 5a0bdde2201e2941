/*
 * Answers requests about one backup named by its id: unlocking it with a password, telling whether
 * it needs one, and describing its sms database. Unlocking resolves the folder, loads the keys and
 * tries them on the blocking pool, and only then puts keys and password into the application's
 * shared BackupKeys. The other two start by opening the backup and build their answer on how that
 * open went.
 */
#include "backup/backup_commands.hpp"

#include <exception>

#include "archive/backup_dirs.hpp"
#include "backup/aes.hpp"
#include "backup/backup_keys.hpp"
#include "backup/open_backup.hpp"
#include "util/text.hpp"

namespace vlm::backup {

namespace fs = std::filesystem;

Json to_json(const BackupInspection& inspection) {
  Json out = Json::object();
  out["udid"] = inspection.udid;
  out["backup_path"] = inspection.backup_path;
  out["sms_db_path"] = inspection.sms_db_path;
  out["sms_db_bytes"] = inspection.sms_db_bytes;
  return out;
}

std::expected<std::pair<fs::path, ClassKeys>, std::string> verify_backup_password(const fs::path& dir,
                                                                                  std::string password) {
  auto keys = load_keybag(dir, password);
  // Wiped before the result is looked at, so a wrong password's copy is cleared as well. The
  // parameter is taken by value, so the caller's own string is unaffected.
  wipe_secret(password.data(), password.size());
  if (!keys) return std::unexpected(keys.error());
  // Only keys with which the backup really opens are kept; the open also leaves the work folder
  // prepared for the page's next read.
  if (auto opened = open_backup_dir(dir, *keys); !opened) return std::unexpected(opened.error());
  return std::pair{dir, std::move(*keys)};
}

std::expected<void, std::string> unlock_backup(const host::AppHandle& app, std::string_view id,
                                               const std::string& password) {
  auto dir = archive::resolve_backup_dir(app, id);
  if (!dir) return std::unexpected(dir.error());
  auto backup_id = archive::parse_backup_id(id);
  if (!backup_id) return std::unexpected(backup_id.error());

  std::expected<std::pair<fs::path, ClassKeys>, std::string> verified = std::unexpected(std::string());
  try {
    // An exception from the pool or the work on it becomes an error text, and the function returns
    // before anything is stored.
    verified = app.runtime().run_blocking(
        [folder = *dir, copy = password]() mutable { return verify_backup_password(folder, std::move(copy)); });
  } catch (const std::exception& failure) {
    return std::unexpected(std::string(failure.what()));
  }
  if (!verified) return std::unexpected(verified.error());

  auto& store = app.state<BackupKeys>();
  store.store_keys(verified->first, std::move(verified->second));
  // Keys are stored by folder but the password by bare device id, so unlocking
  // "<udid>@<timestamp>" remembers it under "<udid>".
  store.remember_password(backup_id->udid, password);
  return {};
}

std::expected<bool, std::string> backup_needs_password(const host::AppHandle& app, std::string_view id) {
  auto opened = open_backup_detailed(app, id);
  if (opened) return false;
  // Only a locked backup counts as needing a password; other failures stay errors, so a folder
  // that cannot be opened for another reason does not lead to a password prompt.
  if (opened.error().kind == OpenBackupError::Kind::locked) return true;
  return std::unexpected(std::move(opened.error().text));
}

std::expected<BackupInspection, std::string> inspect_backup(const host::AppHandle& app, std::string_view id) {
  // The open resolves the folder itself; its first failure is the same one resolving would give.
  auto opened = open_backup(app, id);
  if (!opened) return std::unexpected(opened.error());
  auto found = find_backup_file(*opened, home_domain, sms_db_relative_path);
  if (!found) return std::unexpected(found.error());
  // The outer result carries a failed search, the inner one a search that worked but found no such
  // file.
  if (!*found) return std::unexpected(std::string(sms_db_not_found_text));
  std::error_code error;
  const auto size = fs::file_size(**found, error);
  BackupInspection inspection;
  inspection.udid = std::string(id);
  inspection.backup_path = util::utf8_lossy(opened->dir.string());
  inspection.sms_db_path = util::utf8_lossy((*found)->string());
  // An unreadable size is reported as 0 and does not fail the inspection.
  inspection.sms_db_bytes = error ? 0 : size;
  return inspection;
}

}  // namespace vlm::backup
