// Finding a backed-up file by domain and relative path (or by fileID) and decrypting it into the
// backup's work folder.

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include "backup/aes.hpp"
#include "backup/decrypt_stream.hpp"
#include "backup/file_io.hpp"
#include "backup/open_backup.hpp"
#include "backup/plist.hpp"
#include "platform/folders.hpp"
#include "util/atomic_file.hpp"
#include "util/unique_fd.hpp"

namespace vlm::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t file_id_length = 40;
constexpr std::size_t aes_block_size = 16;

// A fileID comes from Manifest.db, which an imported bundle can craft: only 40 hex digits may be
// joined to a folder, so it can never climb out of the backup or the work folder.
bool is_valid_file_id(std::string_view file_id) {
  // Spelled out rather than isxdigit, whose answer may depend on the locale.
  return file_id.size() == file_id_length && std::all_of(file_id.begin(), file_id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Phones record a Size smaller than the file for some files (SQLite databases mostly); the padding
// is the truth when it is valid, and Size only a fallback.
std::uint64_t plaintext_length(std::uint64_t decrypted_length, std::span<const std::uint8_t, aes_block_size> last_block,
                               std::uint64_t size) {
  if (decrypted_length >= aes_block_size) {
    if (const auto pad = pkcs7_padding_length(last_block)) return decrypted_length - *pad;
  }
  return std::min(size, decrypted_length);
}

// The first object of $objects with Size and a UID EncryptionKey: (size, wrapped key blob).
std::expected<std::pair<std::uint64_t, std::vector<std::uint8_t>>, std::string> read_file_blob(
    std::span<const std::uint8_t> file_blob) {
  auto document = PlistDocument::parse(file_blob);
  if (!document) return std::unexpected("file blob: not a plist: " + document.error());
  const auto objects_node = document->root().get("$objects");
  if (!objects_node.is_array()) return std::unexpected(std::string("file blob: no $objects"));
  // One walk: libplist finds an element by walking from the first one.
  const auto objects = objects_node.elements();
  for (const auto& object : objects) {
    if (!object.is_dict()) continue;
    const auto size_node = object.get("Size");
    const auto key_uid = object.get("EncryptionKey").uid();
    if (size_node.is_null() || !key_uid) continue;
    const std::uint64_t size = size_node.unsigned_integer().value_or(0);
    const auto key_object = *key_uid < objects.size() ? objects[*key_uid] : PlistNode();
    auto wrapped = key_object.is_dict() ? key_object.get("NS.data").data() : std::nullopt;
    if (!wrapped) return std::unexpected(std::string("file blob: EncryptionKey has no NS.data"));
    return std::pair{size, std::move(*wrapped)};
  }
  return std::unexpected(std::string("file blob: no object with Size + EncryptionKey"));
}

std::atomic<std::uint64_t> partial_counter{0};

}  // namespace

std::optional<fs::path> backup_file_path(const OpenBackup& backup, std::string_view file_id) {
  if (!is_valid_file_id(file_id)) return std::nullopt;
  const std::string name(file_id);
  if (backup.legacy) return backup.dir / name;
  return backup.dir / name.substr(0, 2) / name;
}

std::optional<fs::path> backup_file_path_if_present(const OpenBackup& backup, std::string_view file_id) {
  auto path = backup_file_path(backup, file_id);
  if (!path || !path_exists(*path)) return std::nullopt;
  return path;
}

FoundFile resolve_backup_file_by_id(const OpenBackup& backup, std::string_view file_id,
                                    const std::optional<std::vector<std::uint8_t>>& file_blob) {
  auto stored = backup_file_path_if_present(backup, file_id);
  if (!stored) return std::optional<fs::path>();
  if (!backup.decryption) return stored;
  auto decrypted =
      decrypt_backup_file(backup.decryption->work_dir, backup.decryption->keys, file_id, file_blob, *stored);
  if (!decrypted) return std::unexpected(decrypted.error());
  return std::optional<fs::path>(std::move(*decrypted));
}

std::expected<util::SqliteConnection, std::string> open_manifest_db(const fs::path& file, util::SqliteOpenMode mode) {
  static constexpr std::array<std::string_view, 1> read_tables = {"Files"};
  auto connection = util::SqliteConnection::open(file, mode);
  if (!connection) return std::unexpected("Unable to open Manifest.db: " + connection.error());
  connection->limit_work(backup_database_limits);
  if (auto plain = connection->require_plain_tables(read_tables); !plain) {
    return std::unexpected("Unable to open Manifest.db: " + plain.error());
  }
  return connection;
}

FoundFile find_backup_file(const OpenBackup& backup, std::string_view domain, std::string_view relative_path) {
  return BackupFileFinder(backup).find(domain, relative_path);
}

FoundFile BackupFileFinder::find(std::string_view domain, std::string_view relative_path) {
  if (backup_.legacy) {
    if (!legacy_index_contains(*backup_.legacy, domain, relative_path)) return std::optional<fs::path>();
    return backup_file_path_if_present(backup_, legacy_file_id(domain, relative_path));
  }

  if (!manifest_) {
    const fs::path manifest =
        backup_.decryption ? backup_.decryption->work_dir / "Manifest.db" : backup_.dir / "Manifest.db";
    auto connection = open_manifest_db(manifest, util::SqliteOpenMode::read_only);
    if (!connection) return std::unexpected(connection.error());
    manifest_ = std::move(*connection);
    // One read transaction for every lookup of this finder: the file is locked and checked once,
    // not once per file. Should it fail, each lookup takes its own lock as before.
    (void)manifest_->exec("BEGIN;");
  }
  // Any failure of the lookup (no Files table, no row, a fileID that is not text) is "not found".
  if (lookup_failed_) return std::optional<fs::path>();
  if (!lookup_) {
    auto statement = manifest_->prepare("SELECT fileID, file FROM Files WHERE domain = ?1 AND relativePath = ?2");
    if (!statement) {
      lookup_failed_ = true;
      return std::optional<fs::path>();
    }
    lookup_ = std::move(*statement);
  }

  std::string file_id;
  std::optional<std::vector<std::uint8_t>> file_blob;
  {
    util::SqliteStatement& statement = *lookup_;
    statement.reset();
    if (!statement.bind_text(1, domain) || !statement.bind_text(2, relative_path)) return std::optional<fs::path>();
    auto row = statement.step();
    // A lookup stopped by its budget is a crafted file, not a missing one.
    if (!row && statement.stopped_by_work_limit()) return std::unexpected("Unable to read Manifest.db: " + row.error());
    if (!row || !*row) return std::optional<fs::path>();
    auto text = statement.text_if_text(0);
    if (!text) return std::optional<fs::path>();
    file_id = std::move(*text);
    file_blob = statement.blob_if_blob(1);
    statement.reset();  // releases the read snapshot between lookups
  }
  return resolve_backup_file_by_id(backup_, file_id, file_blob);
}

std::expected<fs::path, std::string> decrypt_backup_file(const fs::path& work_dir, const ClassKeys& keys,
                                                         std::string_view file_id,
                                                         const std::optional<std::vector<std::uint8_t>>& file_blob,
                                                         const fs::path& source) {
  if (!is_valid_file_id(file_id)) return std::unexpected(std::string("Invalid file identifier in Manifest.db."));
  const fs::path destination = work_dir / std::string(file_id);
  if (path_exists(destination)) return destination;
  if (!file_blob) return std::unexpected(std::string("Encrypted file has no metadata blob in Manifest.db."));

  // Opened first, so that a stored file that cannot be read is named before any blob trouble.
  auto input = util::open_regular_file(source);
  if (!input) return std::unexpected("Unable to read file: " + input.error());
  auto metadata = read_file_blob(*file_blob);
  if (!metadata) return std::unexpected(metadata.error());
  const auto& [size, wrapped_key] = *metadata;
  auto key = unwrap_wrapped_key(keys, wrapped_key);
  if (!key) return std::unexpected(key.error());

  const fs::path temporary = work_dir / fmt::format("{}.partial-{}", file_id, partial_counter.fetch_add(1));
  std::error_code ignored;
  fs::create_directories(work_dir, ignored);
  util::UniqueFd output(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (output.get() < 0) return std::unexpected("Unable to write decrypted file: " + platform::os_error_text(errno));
  // A half-written copy of a large file is not left to fill the temporary folder.
  const auto discard = [&](std::string text) -> std::expected<fs::path, std::string> {
    output = util::UniqueFd(-1);
    fs::remove(temporary, ignored);
    return std::unexpected(std::move(text));
  };
  auto decrypted = decrypt_stream(input->get(), output.get(), key->bytes);
  if (!decrypted) {
    switch (decrypted.error().side) {
      case StreamFailure::Side::read:
        return discard("Unable to read file: " + decrypted.error().text);
      case StreamFailure::Side::write:
      case StreamFailure::Side::too_large:
        return discard("Unable to write decrypted file: " + decrypted.error().text);
      case StreamFailure::Side::decrypt:
        return discard(decrypted.error().text);
    }
  }
  const std::uint64_t length = plaintext_length(decrypted->length, decrypted->last, size);
  if (length < decrypted->length && ::ftruncate(output.get(), static_cast<off_t>(length)) != 0) {
    return discard("Unable to write decrypted file: " + platform::os_error_text(errno));
  }
  if (output.close() != 0) return discard("Unable to write decrypted file: " + platform::os_error_text(errno));

  std::error_code error;
  fs::rename(temporary, destination, error);
  if (!error) return destination;
  // Another thread may have finished the same file first.
  fs::remove(temporary, ignored);
  if (path_exists(destination)) return destination;
  return std::unexpected("Unable to finalize decrypted file: " + platform::os_error_text(error));
}

std::expected<std::vector<std::uint8_t>, std::string> decrypt_with_file_blob(const ClassKeys& keys,
                                                                             std::span<const std::uint8_t> file_blob,
                                                                             std::span<const std::uint8_t> ciphertext) {
  auto metadata = read_file_blob(file_blob);
  if (!metadata) return std::unexpected(metadata.error());
  auto& [size, wrapped_key] = *metadata;
  auto key = unwrap_wrapped_key(keys, wrapped_key);
  if (!key) return std::unexpected(key.error());
  auto plaintext = cbc_decrypt(key->bytes, ciphertext);
  if (!plaintext) return std::unexpected(plaintext.error());
  std::array<std::uint8_t, aes_block_size> last_block{};
  if (plaintext->size() >= aes_block_size) {
    std::copy(plaintext->end() - aes_block_size, plaintext->end(), last_block.begin());
  }
  plaintext->resize(static_cast<std::size_t>(plaintext_length(plaintext->size(), last_block, size)));
  return plaintext;
}

std::expected<std::vector<std::uint8_t>, std::string> encrypt_manifest_db(const OpenBackup& backup,
                                                                          std::span<const std::uint8_t> plaintext) {
  if (!backup.decryption) return std::unexpected(std::string("Not an encrypted backup. Nothing to re-encrypt."));
  auto manifest = PlistDocument::read_file(backup.dir / "Manifest.plist");
  if (!manifest) return std::unexpected("Unable to read Manifest.plist: " + manifest.error());
  const auto root = manifest->root();
  const auto manifest_key = root.is_dict() ? root.get("ManifestKey").data() : std::nullopt;
  if (!manifest_key) return std::unexpected(std::string("Encrypted backup has no ManifestKey."));
  auto key = unwrap_wrapped_key(backup.decryption->keys, *manifest_key);
  if (!key) return std::unexpected(key.error());
  return cbc_encrypt(key->bytes, plaintext);
}

}  // namespace vlm::backup
