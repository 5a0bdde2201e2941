#pragma once
// Archives: a dated, trimmed copy of a device's live backup with a checksum of every copied file,
// built in archives/<udid>/.tmp-<timestamp>-<random> and renamed into place when complete.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "archive/archive_info.hpp"
#include "archive_ops/archive_copy.hpp"
#include "archive_ops/checksums.hpp"
#include "backup/keybag.hpp"
#include "host/app_handle.hpp"
#include "messages/backup_stats.hpp"
#include "util/sqlite.hpp"

namespace vlm::archive {

// The Files rows an archive keeps: the messages database and attachments, the address book and
// its images.
inline constexpr std::string_view archive_selection_filter =
    "(domain = 'HomeDomain' AND (relativePath LIKE 'Library/SMS%' OR relativePath LIKE 'Library/AddressBook%')) OR "
    "(domain = 'MediaDomain' AND relativePath LIKE 'Library/SMS%')";

// The trimmed Manifest.db's schema; the batch also opens the insert transaction.
inline constexpr std::string_view archive_manifest_schema =
    "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);\n"
    "             CREATE INDEX FilesDomainIdx ON Files(domain);\n"
    "             CREATE INDEX FilesRelativePathIdx ON Files(relativePath);\n"
    "             BEGIN;";

// Room left on the volume beyond the archive's own size.
inline constexpr std::uint64_t archive_headroom_bytes = 268'435'456;

// Copies one file in 1 MiB chunks, hashing the bytes on the way.
std::expected<CopiedFile, std::string> copy_file_with_sha256(const std::filesystem::path& source,
                                                             const std::filesystem::path& destination);

// Removes the trimmed manifests (and their journals) that builds of ended processes left in the
// private temporary folders: for an encrypted backup they hold the decrypted file list with keys.
void purge_leftover_build_manifests();

// The record's three counts from those of its sms.db.
void set_message_counts(ArchiveInfo& info, const messages::ArchiveMessageCounts& counts);

// The local time as YYYY-MM-DD_HHMMSS.
std::string archive_timestamp_now();

// The free-space refusal for a need and the free bytes (MB below 1 GB, else GB with one decimal).
std::string not_enough_space_text(std::uint64_t needed_bytes, std::uint64_t free_bytes);

// What a build takes from its surroundings; tests replace single pieces.
struct ArchiveBuildHooks {
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_bytes;  // volume_free_bytes
  std::function<std::string()> timestamp;                                                // archive_timestamp_now
  std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> rename;
  std::function<void()> before_rename;  // after the build folder's name is checked, before it is moved
};

// Archives the live backup `source` into `destination` (<root>/archives/<udid>); the keys unlock an
// encrypted backup. The caller holds the device's claim (device_busy.hpp). The result is the record
// as written to archive.json.
std::expected<ArchiveInfo, std::string> create_archive(const std::filesystem::path& source,
                                                       const std::filesystem::path& destination, std::string_view udid,
                                                       std::optional<backup::ClassKeys> keys,
                                                       const ArchiveBuildHooks& hooks = {});

// The fields a listing gives a record found under `root` (its location, connected, its copy id and
// the device's name), for the record of an archive just made there.
void set_listing_fields(ArchiveInfo& info, const std::filesystem::path& root);

// The command: archives the live backup that the identifier names ("<udid>", the device's current
// one, or "<udid>@@<location key>", an older one where it lies); refuses one whose last backup run
// did not finish.
std::expected<ArchiveInfo, std::string> archive_backup(const host::AppHandle& app, std::string_view id);

}  // namespace vlm::archive
