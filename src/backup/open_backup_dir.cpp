// Opening a backup folder: modern, legacy or none; encrypted or not; and, for an encrypted modern
// backup, preparing its decryption work folder under that folder's lock.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "backup/aes.hpp"
#include "backup/decrypt_stream.hpp"
#include "backup/file_io.hpp"
#include "backup/manifest_db.hpp"
#include "backup/open_backup.hpp"
#include "backup/plist.hpp"
#include "backup/work_dir.hpp"
#include "platform/folders.hpp"
#include "util/atomic_file.hpp"
#include "util/path_lock.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace vlm::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view sqlite_header("SQLite format 3\0", 16);
constexpr const char* source_stamp_name = ".source-stamp";
// Several times the index of the largest phone's legacy backup.
constexpr std::size_t manifest_mbdb_max_size = 512u << 20;
// A phone's Manifest.db holds a row of well under a kilobyte per file: tens of megabytes for most,
// a few hundred for the 300,000-file backups of the largest. Decryption streams, so the cap guards
// the disk of the private temporary folder (RAM where that is a tmpfs) and the time taken, not the
// memory: a file past it (a sparse terabyte, say) is no phone's and is not decrypted.
constexpr std::uint64_t manifest_db_max_size = std::uint64_t{1} << 30;
constexpr std::string_view manifest_db_too_large = "it is larger than 1 GiB, which no phone's backup comes near";
constexpr std::string_view not_sqlite_text = "Decrypted Manifest.db is not a SQLite database. Wrong password?";

std::string display(const fs::path& path) { return util::utf8_lossy(path.string()); }

bool is_encrypted_manifest(const PlistNode& root) {
  return root.is_dict() && root.get("IsEncrypted").boolean() == true;
}

std::expected<OpenBackup, std::string> open_legacy(const fs::path& dir) {
  if (!path_exists(dir / "Manifest.mbdb")) {
    return std::unexpected("Not a valid backup (missing Manifest.plist/Manifest.db) at " + display(dir));
  }
  if (backup_is_encrypted(dir)) {
    return std::unexpected("This backup at " + display(dir) +
                           " was made by iOS 9 or earlier and is encrypted. Encrypted pre-iOS-10 backups aren't "
                           "supported. Restore it to a device with iTunes and re-back-up unencrypted, or use a "
                           "newer backup.");
  }
  auto bytes = util::read_file(dir / "Manifest.mbdb",
                               {.final_link = util::FinalLink::refuse, .max_size = manifest_mbdb_max_size});
  if (!bytes) return std::unexpected("Unable to read Manifest.mbdb: " + bytes.error());
  auto index = parse_manifest_mbdb(byte_span(*bytes));
  if (!index) return std::unexpected(index.error());
  return OpenBackup{dir, std::nullopt, std::move(*index)};
}

std::string read_failure(std::string_view text) { return "Unable to read Manifest.db: " + std::string(text); }
std::string write_failure(std::string_view text) {
  return "Unable to write decrypted Manifest.db: " + std::string(text);
}

// Decrypts the backup's Manifest.db into `partial` a chunk at a time; a failure leaves no partial.
std::expected<void, std::string> decrypt_manifest_db_file(const ClassKeys& keys,
                                                          std::span<const std::uint8_t> manifest_key,
                                                          const fs::path& source, const fs::path& partial) {
  auto input = util::open_regular_file(source, util::FinalLink::refuse);
  if (!input) return std::unexpected(read_failure(input.error()));
  struct stat info {};
  if (::fstat(input->get(), &info) != 0) return std::unexpected(read_failure(platform::os_error_text(errno)));
  if (static_cast<std::uint64_t>(info.st_size) > manifest_db_max_size) {
    return std::unexpected(read_failure(manifest_db_too_large));
  }
  auto key = unwrap_wrapped_key(keys, manifest_key);
  if (!key) return std::unexpected(key.error());

  util::UniqueFd output(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (output.get() < 0) return std::unexpected(write_failure(platform::os_error_text(errno)));
  const auto discard = [&](std::string text) -> std::expected<void, std::string> {
    output = util::UniqueFd(-1);
    std::error_code ignored;
    fs::remove(partial, ignored);
    return std::unexpected(std::move(text));
  };
  // The cap holds for a file that grows while it is read, too.
  auto decrypted = decrypt_stream(input->get(), output.get(), key->bytes, manifest_db_max_size);
  if (!decrypted) {
    switch (decrypted.error().side) {
      case StreamFailure::Side::read:
        return discard(read_failure(decrypted.error().text));
      case StreamFailure::Side::too_large:
        return discard(read_failure(manifest_db_too_large));
      case StreamFailure::Side::write:
        return discard(write_failure(decrypted.error().text));
      case StreamFailure::Side::decrypt:
        return discard(decrypted.error().text);
    }
  }
  if (decrypted->length < sqlite_header.size() ||
      std::memcmp(decrypted->first.data(), sqlite_header.data(), sqlite_header.size()) != 0) {
    return discard(std::string(not_sqlite_text));
  }
  if (output.close() != 0) return discard(write_failure(platform::os_error_text(errno)));
  return {};
}

std::optional<std::string> read_stamp_file(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Steps under the work folder's lock: check the stamp, wipe a stale folder, decrypt Manifest.db.
std::expected<void, std::string> prepare_work_dir(const fs::path& dir, const fs::path& work, const ClassKeys& keys,
                                                  std::span<const std::uint8_t> manifest_key) {
  auto stamp = manifest_db_stamp(dir / "Manifest.db");
  if (!stamp) return std::unexpected(stamp.error());

  // A changed Manifest.db means a new backup replaced the files: nothing decrypted before is valid.
  if (read_stamp_file(work / source_stamp_name) != *stamp) {
    std::error_code ignored;
    fs::remove_all(work, ignored);
  }
  std::error_code error;
  fs::create_directories(work, error);
  if (error) return std::unexpected("Couldn't create decryption work dir: " + platform::os_error_text(error));

  if (path_exists(work / "Manifest.db")) return {};

  const fs::path partial = work / "Manifest.db.partial";
  if (auto decrypted = decrypt_manifest_db_file(keys, manifest_key, dir / "Manifest.db", partial); !decrypted) {
    return std::unexpected(decrypted.error());
  }
  fs::rename(partial, work / "Manifest.db", error);
  if (error) return std::unexpected("Unable to finalize decrypted Manifest.db: " + platform::os_error_text(error));
  // Written last: a matching stamp always vouches for a complete Manifest.db.
  if (auto written = write_bytes(work / source_stamp_name, byte_span(*stamp)); !written) {
    return std::unexpected("Unable to stamp the decryption work dir: " + written.error());
  }
  return {};
}

}  // namespace

bool backup_is_encrypted(const fs::path& dir) {
  auto manifest = PlistDocument::read_file(dir / "Manifest.plist");
  return manifest && is_encrypted_manifest(manifest->root());
}

std::expected<std::vector<std::uint8_t>, std::string> decrypt_manifest_db(const ClassKeys& keys,
                                                                          std::span<const std::uint8_t> manifest_key,
                                                                          std::span<const std::uint8_t> ciphertext) {
  auto key = unwrap_wrapped_key(keys, manifest_key);
  if (!key) return std::unexpected(key.error());
  auto plaintext = cbc_decrypt(key->bytes, ciphertext);
  if (!plaintext) return std::unexpected(plaintext.error());
  if (plaintext->size() < sqlite_header.size() ||
      std::memcmp(plaintext->data(), sqlite_header.data(), sqlite_header.size()) != 0) {
    return std::unexpected(std::string(not_sqlite_text));
  }
  return plaintext;
}

std::expected<OpenBackup, OpenBackupError> open_backup_dir_detailed(const fs::path& dir,
                                                                    std::optional<ClassKeys> keys) {
  const auto failed = [](std::string text) {
    return std::unexpected(OpenBackupError{OpenBackupError::Kind::failed, std::move(text)});
  };
  if (!path_exists(dir / "Manifest.plist") || !path_exists(dir / "Manifest.db")) {
    auto legacy = open_legacy(dir);
    if (!legacy) return failed(std::move(legacy.error()));
    return std::move(*legacy);
  }

  auto manifest = PlistDocument::read_file(dir / "Manifest.plist");
  if (!manifest) return failed("Unable to read Manifest.plist: " + manifest.error());
  const auto root = manifest->root();
  if (!is_encrypted_manifest(root)) return OpenBackup{dir, std::nullopt, std::nullopt};
  if (!keys) return std::unexpected(OpenBackupError{OpenBackupError::Kind::locked, std::string(locked_backup_text)});
  const auto manifest_key = root.get("ManifestKey").data();
  if (!manifest_key) return failed("Encrypted backup has no ManifestKey in Manifest.plist.");

  auto work = decryption_work_dir(dir);
  if (!work) return failed("Couldn't create decryption work dir: " + work.error());
  {
    const auto lock = util::path_lock(*work);
    std::lock_guard guard(*lock);
    if (auto prepared = prepare_work_dir(dir, *work, *keys, *manifest_key); !prepared) {
      return failed(std::move(prepared.error()));
    }
  }
  return OpenBackup{dir, BackupDecryption{std::move(*work), std::move(*keys)}, std::nullopt};
}

std::expected<OpenBackup, std::string> open_backup_dir(const fs::path& dir, std::optional<ClassKeys> keys) {
  auto opened = open_backup_dir_detailed(dir, std::move(keys));
  if (!opened) return std::unexpected(std::move(opened.error().text));
  return std::move(*opened);
}

}  // namespace vlm::backup
