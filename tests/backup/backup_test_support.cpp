#include "backup_test_support.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <stdexcept>

namespace vlm::backup::testing {

namespace fs = std::filesystem;

fs::path Sandbox::decryption_root() const {
  return temp_dir() / fmt::format("velmarinth-{}", ::getuid()) / "velmarinth-decrypted";
}

ClassKeys keys_of(const fixtures::WrittenBackup& backup) {
  ClassKeys keys;
  if (!backup.secrets) throw std::runtime_error("not an encrypted backup");
  for (const auto& [protection_class, key] : backup.secrets->class_keys) {
    keys.emplace(protection_class, ClassKey(std::span<const std::uint8_t, 32>(key.data(), 32)));
  }
  return keys;
}

fixtures::BackupBuilder sample_backup(std::string_view udid) {
  fixtures::BackupBuilder builder;
  builder.udid(std::string(udid)).ios_version("17.5.1");
  builder.add_sms_db(
      sqlite_image("CREATE TABLE message (ROWID INTEGER PRIMARY KEY, text TEXT);"
                   "INSERT INTO message (text) VALUES ('hello'), ('world');"));
  builder.add_address_book(
      sqlite_image("CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY, First TEXT);"
                   "INSERT INTO ABPerson (First) VALUES ('Ada');"));
  builder.add_address_book_images(sqlite_image("CREATE TABLE ABThumbnailImage (record_id INTEGER, data BLOB);"));
  builder.add_attachment("ab/12/X/IMG_0001.HEIC", bytes_of("heic bytes"));
  return builder;
}

}  // namespace vlm::backup::testing
