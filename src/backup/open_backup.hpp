#pragma once
// How every reader reaches backup data: opening a backup by identifier or by folder, finding its
// files by domain and relative path (decrypted into the work folder when the backup is encrypted),
// the databases the readers open, the keys for callers that locate the folder themselves, and the
// page's file-access scope.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/keybag.hpp"
#include "backup/legacy_index.hpp"
#include "host/app_handle.hpp"
#include "util/sqlite.hpp"
#include "util/unique_fd.hpp"

namespace vlm::backup {

// The text of a locked backup's error, alone: the page recognises it exactly and asks for the
// password.
inline constexpr std::string_view locked_backup_text = "__VLM_ENCRYPTED_LOCKED__";

struct BackupDecryption {
  std::filesystem::path work_dir;  // the backup's decryption work folder
  ClassKeys keys;                  // the class keys it was opened with
};

struct OpenBackup {
  std::filesystem::path dir;                   // the folder exactly as the caller gave it
  std::optional<BackupDecryption> decryption;  // an encrypted modern backup only
  std::optional<LegacyIndex> legacy;           // a backup opened through Manifest.mbdb only

  bool is_encrypted() const { return decryption.has_value(); }
  bool is_legacy() const { return legacy.has_value(); }
};

// --- opening ---

// Why a backup did not open. Callers branch on the kind; the text is what the user (or the page)
// is shown.
struct OpenBackupError {
  enum class Kind {
    locked,  // encrypted, and no keys given, cached or remembered open it; the text is locked_backup_text
    failed,  // anything else: not a backup, unreadable manifests, keys that do not fit, no work folder
  };
  Kind kind = Kind::failed;
  std::string text;
};

// Opens a backup folder; the keys are consumed. For an encrypted modern backup this prepares the
// decryption work folder (Manifest.db decrypted once per source stamp).
std::expected<OpenBackup, OpenBackupError> open_backup_dir_detailed(const std::filesystem::path& dir,
                                                                    std::optional<ClassKeys> keys);
// As open_backup_dir_detailed, with the error's text alone.
std::expected<OpenBackup, std::string> open_backup_dir(const std::filesystem::path& dir, std::optional<ClassKeys> keys);

// Resolves the identifier (a UDID, or "<udid>@<timestamp>") through the storage settings and opens
// the backup with cached keys or the device's remembered password.
std::expected<OpenBackup, OpenBackupError> open_backup_detailed(const host::AppHandle& app, std::string_view id);
// As open_backup_detailed, with the error's text alone (locked: locked_backup_text).
std::expected<OpenBackup, std::string> open_backup(const host::AppHandle& app, std::string_view id);

// Class keys for a folder the caller located itself (cached, or derived from the password
// remembered for `udid`); nothing for an unencrypted folder or when none can be had.
std::optional<ClassKeys> backup_keys_for(const host::AppHandle& app, const std::filesystem::path& dir,
                                         std::string_view udid);

// True only when folder/Manifest.plist is a dictionary whose IsEncrypted is the Boolean true.
bool backup_is_encrypted(const std::filesystem::path& dir);

// --- files of a backup ---

// Found: the path; std::nullopt: not found; error: a text for the user.
using FoundFile = std::expected<std::optional<std::filesystem::path>, std::string>;

// Where the backup stores a file: <dir>/<first two>/<fileID>, or <dir>/<fileID> for a legacy backup.
// Only a fileID of 40 hexadecimal digits names a stored file; any other gives std::nullopt.
std::optional<std::filesystem::path> backup_file_path(const OpenBackup& backup, std::string_view file_id);

// Looks the file up in Manifest.db (or the legacy index) and, for an encrypted backup, decrypts it
// into the work folder.
FoundFile find_backup_file(const OpenBackup& backup, std::string_view domain, std::string_view relative_path);

// Finds many files of one backup with a single Manifest.db connection and lookup statement, for a
// reader that locates a file per row; each find answers as find_backup_file does. One thread only.
class BackupFileFinder {
 public:
  explicit BackupFileFinder(const OpenBackup& backup) : backup_(backup) {}
  FoundFile find(std::string_view domain, std::string_view relative_path);

 private:
  const OpenBackup& backup_;
  std::optional<util::SqliteConnection> manifest_;
  std::optional<util::SqliteStatement> lookup_;  // after manifest_: finalised first
  bool lookup_failed_ = false;
};

// The same for a fileID (and its Manifest.db `file` blob) the caller already read.
FoundFile resolve_backup_file_by_id(const OpenBackup& backup, std::string_view file_id,
                                    const std::optional<std::vector<std::uint8_t>>& file_blob);

// The stored file when it exists; never decrypts.
std::optional<std::filesystem::path> backup_file_path_if_present(const OpenBackup& backup, std::string_view file_id);

// Decrypts one stored file into work_dir/<fileID> (reused when already there).
std::expected<std::filesystem::path, std::string> decrypt_backup_file(
    const std::filesystem::path& work_dir, const ClassKeys& keys, std::string_view file_id,
    const std::optional<std::vector<std::uint8_t>>& file_blob, const std::filesystem::path& source);

// Decrypts a stored file's bytes with the key named by its Manifest.db `file` blob.
std::expected<std::vector<std::uint8_t>, std::string> decrypt_with_file_blob(const ClassKeys& keys,
                                                                             std::span<const std::uint8_t> file_blob,
                                                                             std::span<const std::uint8_t> ciphertext);

// Encrypts a (trimmed) Manifest.db with the backup's ManifestKey, for an archive of an encrypted backup.
std::expected<std::vector<std::uint8_t>, std::string> encrypt_manifest_db(const OpenBackup& backup,
                                                                          std::span<const std::uint8_t> plaintext);

// --- the databases the readers open (the message code opens sms.db and the address books) ---

inline constexpr std::string_view home_domain = "HomeDomain";
inline constexpr std::string_view media_domain = "MediaDomain";
inline constexpr std::string_view sms_db_relative_path = "Library/SMS/sms.db";
inline constexpr std::string_view address_book_relative_path = "Library/AddressBook/AddressBook.sqlitedb";
inline constexpr std::string_view address_book_images_relative_path = "Library/AddressBook/AddressBookImages.sqlitedb";
inline constexpr std::string_view sms_db_not_found_text = "No Messages database (sms.db) found in this backup.";

// What one query of a backup's databases (sms.db, the address books, Manifest.db) may cost. A
// step that walks every row of a phone's million messages runs well under a hundred million
// instructions; a phone's largest value (a long text, a rich body, a file's metadata) is well
// under a megabyte.
inline constexpr util::SqliteWorkLimits backup_database_limits{.instructions_per_step = 1'000'000'000,
                                                               .max_value_bytes = 32 * 1024 * 1024};

// Opens a backup's (or its decrypted) Manifest.db read-only under backup_database_limits, its Files
// a plain table. The error is "Unable to open Manifest.db: " and why.
std::expected<util::SqliteConnection, std::string> open_manifest_db(const std::filesystem::path& file,
                                                                    util::SqliteOpenMode mode);

// The major iOS version from dir/Info.plist "Product Version" ("17.5.1" gives 17).
std::optional<std::uint32_t> backup_ios_major_version(const std::filesystem::path& dir);

// The backed-up file of an attachment's stored name ("~/Library/SMS/Attachments/…" or a path
// containing "Library/SMS/Attachments/"), decrypted when needed; absent when it cannot be had.
std::optional<std::filesystem::path> find_attachment_file(const OpenBackup& backup, std::string_view stored_name);
std::optional<std::filesystem::path> find_attachment_file(BackupFileFinder& finder, std::string_view stored_name);

// A path from the page, canonicalised and accepted only inside the backup folder or its work folder.
std::expected<std::filesystem::path, std::string> resolve_attachment_path(const OpenBackup& backup,
                                                                          std::string_view path);

struct OpenedAttachment {
  util::UniqueFd fd;           // the file itself, read from here and nowhere else
  std::filesystem::path path;  // its canonical path, for the texts
};

// The attachment file resolve_attachment_path accepts, opened once beneath the folder it lies in
// (the backup folder or its work folder) without following any link and only when it is a regular
// file (util/regular_file.hpp): another user who can write the backup may swap a file or a folder
// on its path for a link at any moment. Errors: those of resolve_attachment_path; `unreadable` and
// the system's text for a folder or a failure; "Refusing <path>: …" for a link, a special file or a
// file swapped while it was opened.
std::expected<OpenedAttachment, std::string> open_attachment_file(
    const OpenBackup& backup, std::string_view path, std::string_view unreadable = "Unable to read attachment: ");

// --- the page's file-access scope ---

// Adds every connected storage location root and the decryption work root to the scope. Never fails.
std::expected<void, std::string> allow_backup_asset_access(const host::AppHandle& app);

// Adds a folder recursively: its canonical form first (when it differs), then the path as given.
void allow_asset_folder(host::Host& scope, const std::filesystem::path& folder);

}  // namespace vlm::backup
