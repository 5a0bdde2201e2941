#pragma once
// Opening sms.db and the address-book databases of a backup without ever writing beside them, and
// with the rows still in their write-ahead logs.
//
// A database is opened immutable, so SQLite creates no -wal or -shm file in the user's backup
// folder. When the backup also holds the database's -wal file, the database and its log are copied
// into the backup's private work folder and checkpointed there once per source stamp; that merged
// copy is what the readers open.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "backup/open_backup.hpp"
#include "util/sqlite.hpp"

namespace vlm::messages {

enum class BackupDatabase { messages, address_book, address_book_images };

struct OpenedDatabase {
  util::SqliteConnection connection;
  std::filesystem::path file;  // what the connection reads: the backup's file, its decrypted or merged copy
};

// Errors: the texts of finding or decrypting the file, the "not found" sentence of that database
// ("No Messages database (sms.db) found in this backup."), or "Unable to open sms.db: " (and so on)
// followed by SQLite's text.
std::expected<OpenedDatabase, std::string> open_backup_database(const backup::OpenBackup& backup,
                                                                BackupDatabase database);

std::expected<util::SqliteConnection, std::string> open_message_db(const backup::OpenBackup& backup);
std::expected<util::SqliteConnection, std::string> open_contacts_db(const backup::OpenBackup& backup);
std::expected<util::SqliteConnection, std::string> open_contact_images_db(const backup::OpenBackup& backup);

// What a file's size and time miss: SQLite's file change counter (header bytes 24–27), which every
// write transaction outside WAL mode changes, and the log's checkpoint sequence and salts (bytes
// 12–23), which change whenever the log restarts. An edit that keeps both files' size and time
// still changes these. A header too short to hold them gives "-" in its place.
std::string database_content_marks(const std::filesystem::path& database,
                                   const std::optional<std::filesystem::path>& wal);

// Opens a database file read-only and immutable: nothing is created beside it.
std::expected<util::SqliteConnection, std::string> open_immutable(const std::filesystem::path& file);

}  // namespace vlm::messages
