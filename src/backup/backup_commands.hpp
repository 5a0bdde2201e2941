#pragma once
// The bodies of the commands the page calls directly: unlocking a backup with its password,
// asking whether it needs one, and inspecting where its message database lies.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "backup/keybag.hpp"
#include "host/app_handle.hpp"
#include "util/json.hpp"

namespace vlm::backup {

struct BackupInspection {
  std::string udid;         // the identifier exactly as given
  std::string backup_path;  // the folder it resolves to
  std::string sms_db_path;  // the readable sms.db (the decrypted copy for an encrypted backup)
  std::uint64_t sms_db_bytes = 0;
};

Json to_json(const BackupInspection& inspection);

// The blocking body of unlock_backup: the password must unlock the keybag and open the folder.
std::expected<std::pair<std::filesystem::path, ClassKeys>, std::string> verify_backup_password(
    const std::filesystem::path& dir, std::string password);

// Runs the derivation on the blocking pool, then stores the keys and remembers the password.
std::expected<void, std::string> unlock_backup(const host::AppHandle& app, std::string_view id,
                                               const std::string& password);

std::expected<bool, std::string> backup_needs_password(const host::AppHandle& app, std::string_view id);

std::expected<BackupInspection, std::string> inspect_backup(const host::AppHandle& app, std::string_view id);

}  // namespace vlm::backup
