#include "backup_test_support.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "util/json.hpp"
#include "util/sqlite.hpp"

namespace vlm::backup::testing {

namespace fs = std::filesystem;

namespace {}  // namespace

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& path, std::string_view contents) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

Bytes sqlite_image(std::string_view sql) {
  std::string pattern = (fs::temp_directory_path() / "vlm-backup-test-db-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  const fs::path path(pattern);
  fs::remove(path);
  run_sql(path, sql);
  Bytes image = read_all(path);
  fs::remove(path);
  return image;
}

void run_sql(const fs::path& database, std::string_view sql) {
  auto connection = util::SqliteConnection::open(database, util::SqliteOpenMode::read_write_create);
  if (!connection) throw std::runtime_error(connection.error());
  if (auto done = connection->exec(sql); !done) throw std::runtime_error(done.error());
}

Sandbox::Sandbox() {
  const char* outer_tmpdir = std::getenv("TMPDIR");
  const fs::path base = outer_tmpdir != nullptr ? fs::path(outer_tmpdir) : fs::path("/tmp");
  std::string pattern = (base / "vlm-backup-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  fs::create_directories(temp_dir());
  fs::create_directories(config_dir());
  fs::create_directories(storage_root());
  ::setenv("TMPDIR", temp_dir().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config_dir().c_str(), 1);
  write_settings({storage_root()});
}

Sandbox::~Sandbox() {
  std::error_code ignored;
  // Tests make files unreadable on purpose; give them back before removing the tree.
  for (auto entry = fs::recursive_directory_iterator(root_, ignored); entry != fs::recursive_directory_iterator();
       entry.increment(ignored)) {
    fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(root_, ignored);
}

fs::path Sandbox::decryption_root() const {
  return temp_dir() / fmt::format("velmarinth-{}", ::getuid()) / "velmarinth-decrypted";
}

void Sandbox::write_settings(const std::vector<fs::path>& roots) const {
  Json settings = Json::object();
  settings["locations"] = Json::array();
  for (const auto& root : roots) settings["locations"].push_back(root.string());
  settings["default_location"] = roots.empty() ? Json(nullptr) : Json(roots.front().string());
  settings["device_locations"] = Json::object();
  write_all(config_dir() / "com.velmarinth.app" / "settings.json", util::to_pretty_json(settings));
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
