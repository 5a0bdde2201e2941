#pragma once
// The decryption work folders: one per backup folder, below the private temporary folder, named by
// the SHA-1 of the backup folder's canonical path; their source stamp and their locks.

#include <expected>
#include <filesystem>
#include <string>

namespace vlm::backup {

// <private temp>/velmarinth-decrypted: the common root of every decryption work folder, held by
// this process from the first call on (see platform/work_folder_lock.hpp).
std::expected<std::filesystem::path, std::string> decryption_root();

// Deletes the work folders left by earlier runs, in every private temporary folder in use, but not
// those another running process holds; every failure is ignored.
void purge_decryption_work_dirs();

// decryption_root()/<40 lower-case hex digits of SHA-1 of the folder's canonical path>. Creates
// nothing below the private temporary folder but the root's lock file; fails only when that folder cannot be had.
std::expected<std::filesystem::path, std::string> decryption_work_dir(const std::filesystem::path& backup_dir);

// "<size>:<mtime in ns since 1970>:<platform::file_identity>" of a Manifest.db.
std::expected<std::string, std::string> manifest_db_stamp(const std::filesystem::path& manifest_db);

}  // namespace vlm::backup
