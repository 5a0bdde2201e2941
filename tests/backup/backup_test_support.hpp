#pragma once
// What the backup suites share: a private sandbox (temporary folder, configuration folder and one
// storage location) set through TMPDIR and XDG_CONFIG_HOME, and small byte helpers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/keybag.hpp"
#include "fixtures/backup_builder.hpp"
#include "support/scoped_env.hpp"

namespace vlm::backup::testing {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text);
std::string text_of(const Bytes& bytes);
Bytes read_all(const std::filesystem::path& path);
void write_all(const std::filesystem::path& path, std::string_view contents);

// A real SQLite database image built by running `sql` on a fresh file.
Bytes sqlite_image(std::string_view sql);

// Runs SQL on an existing database file (to craft a Manifest.db).
void run_sql(const std::filesystem::path& database, std::string_view sql);

// A fresh folder tree for one test: <root>/tmp is TMPDIR, <root>/config is XDG_CONFIG_HOME, and
// <root>/drive/Velmarinth Backups is the one configured storage location. Restores the
// environment and removes the tree when it goes away.
class Sandbox {
 public:
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path temp_dir() const { return root_ / "tmp"; }
  std::filesystem::path config_dir() const { return root_ / "config"; }
  std::filesystem::path storage_root() const { return root_ / "drive" / "Velmarinth Backups"; }
  std::filesystem::path live_dir(std::string_view udid) const { return storage_root() / std::string(udid); }
  std::filesystem::path archive_dir(std::string_view udid, std::string_view timestamp) const {
    return storage_root() / "archives" / std::string(udid) / std::string(timestamp);
  }
  // <tmp>/velmarinth-<uid>/velmarinth-decrypted
  std::filesystem::path decryption_root() const;

  // Rewrites settings.json with these location roots (the first is the default).
  void write_settings(const std::vector<std::filesystem::path>& roots) const;

 private:
  std::filesystem::path root_;
  vlm::testing::ScopedEnv tmpdir_{"TMPDIR"};
  vlm::testing::ScopedEnv config_{"XDG_CONFIG_HOME"};
};

// The class keys the generator wrapped into an encrypted backup's keybag.
ClassKeys keys_of(const fixtures::WrittenBackup& backup);

// A backup with sms.db and the two address-book databases, real SQLite images all.
fixtures::BackupBuilder sample_backup(std::string_view udid);

inline constexpr std::string_view sample_udid = "00008030-001A2B3C4D5E6F70";
inline constexpr std::string_view sample_password = "correct horse";

}  // namespace vlm::backup::testing
