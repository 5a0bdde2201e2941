#pragma once
// A plain backup folder of this process whose Manifest.db names one stored file, for the targets
// that read a whole database as a backup holds it. Made on first use, removed at exit with its
// work folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "backup/work_dir.hpp"
#include "process_folder.hpp"
#include "util/sqlite.hpp"

namespace vlm::fuzzing {

struct StoredFile {
  std::string_view file_id;  // SHA-1 of "<domain>-<relative path>", as phones name stored files
  std::string_view domain;
  std::string_view relative_path;
};

// The folder, and the path the stored file's bytes go to.
struct OneFileBackup {
  std::filesystem::path folder;
  std::filesystem::path stored;
};

inline const OneFileBackup*& one_file_backup_made() {
  static const OneFileBackup* made = nullptr;
  return made;
}

// The backup's folder goes with the process folder; its work folder lies elsewhere.
inline void remove_work_folder() {
  const OneFileBackup* made = one_file_backup_made();
  if (made == nullptr) return;
  std::error_code ignored;
  if (const auto work = backup::decryption_work_dir(made->folder)) std::filesystem::remove_all(*work, ignored);
}

// One per process: a target reads one kind of file.
inline const OneFileBackup& one_file_backup(std::string_view name, const StoredFile& file) {
  // Never destroyed: the exit handler reads it after the statics are gone.
  if (one_file_backup_made() == nullptr) {
    const std::filesystem::path& folder = process_folder(name);
    auto manifest = util::SqliteConnection::open(folder / "Manifest.db", util::SqliteOpenMode::read_write_create);
    if (!manifest ||
        !manifest->exec("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, "
                        "file BLOB);")) {
      std::abort();
    }
    auto insert = manifest->prepare("INSERT INTO Files VALUES (?1, ?2, ?3, 1, NULL)");
    if (!insert || !insert->bind_text(1, file.file_id) || !insert->bind_text(2, file.domain) ||
        !insert->bind_text(3, file.relative_path) || !insert->step()) {
      std::abort();
    }
    const std::filesystem::path shard = folder / std::string(file.file_id.substr(0, 2));
    std::filesystem::create_directories(shard);
    one_file_backup_made() = new OneFileBackup{folder, shard / std::string(file.file_id)};
    std::atexit(remove_work_folder);
  }
  return *one_file_backup_made();
}

// The input, as the backup's stored file.
inline void store_input(const OneFileBackup& made, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(made.stored, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace vlm::fuzzing
