#pragma once
// BackupKeys: unlocked class keys by backup folder and backup passwords by device UDID, each map
// behind its own lock, in memory only. Each lock is held for one lookup-and-copy, insert or
// removal, never while keys are derived or a folder is opened, and never both at once.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backup/keybag.hpp"
#include "host/app_handle.hpp"

namespace vlm::backup {

class BackupKeys {
 public:
  BackupKeys() = default;
  BackupKeys(const BackupKeys&) = delete;
  BackupKeys& operator=(const BackupKeys&) = delete;
  ~BackupKeys();

  // --- class_keys: folder -> keys (every caller gets its own copy) ---
  std::optional<ClassKeys> cached_keys(const std::filesystem::path& folder) const;
  void store_keys(const std::filesystem::path& folder, ClassKeys keys);
  void drop_keys(const std::filesystem::path& folder);
  // Drops every entry whose folder path, as text, contains `text`.
  void drop_keys_containing(std::string_view text);

  // --- passwords: device UDID -> password ---
  std::optional<std::string> password(std::string_view udid) const;
  void remember_password(std::string_view udid, std::string password);
  void forget_password(std::string_view udid);

 private:
  mutable std::mutex class_keys_mutex_;
  std::map<std::filesystem::path, ClassKeys> class_keys_;
  mutable std::mutex passwords_mutex_;
  std::map<std::string, std::string, std::less<>> passwords_;
};

// Encryption was turned on for the device: remember its password without trying it.
void remember_backup_password(const host::AppHandle& app, std::string_view udid, std::string password);

// Encryption was turned off for the device: forget its password and every cached key of its
// backups, and delete the work folders of its backups in the default storage location.
void forget_device_backup_secrets(const host::AppHandle& app, std::string_view udid);

// A new backup replaced the device's live backup: drop its cached keys and its work folder.
void forget_live_backup_keys(const host::AppHandle& app, std::string_view udid);

}  // namespace vlm::backup
