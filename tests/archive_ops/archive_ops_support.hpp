#pragma once
// What the archive suites share: a storage sandbox with a headless application, the phone's live
// backup with files inside and outside the archive's selection, and small helpers.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/keybag.hpp"
#include "fixtures/backup_builder.hpp"
#include "fixtures/sms_db.hpp"
#include "messages_test_support.hpp"
#include "support/headless_host.hpp"

namespace vlm::archive::testing {

namespace fs = std::filesystem;
using messages::testing::Encryption;
using messages::testing::password;
using messages::testing::udid;

// The sandbox of the message suites (TMPDIR, XDG_CONFIG_HOME and HOME inside it, one storage
// location) and an application on a headless host.
class ArchiveSandbox : public messages::testing::Sandbox {
 public:
  ArchiveSandbox() : app_(vlm::testing::HeadlessApp::create()) {}
  const host::AppHandle& app() const { return app_.handle; }
  vlm::testing::HeadlessHost& host() const { return *app_.host; }

 private:
  vlm::testing::HeadlessApp app_;
};

// The phone's messages and contacts, plus a file of another domain, one of HomeDomain outside the
// selection, a link in Library/SMS and a listed attachment whose file is missing.
// The messages of the live backup: the phone's conversations, the newest three rows still in
// sms.db-wal.
fixtures::SmsDbDescription live_messages();

// What an archive of a backup with these messages must count: every row, the messages in a chat
// other than reactions, and the conversation list's entries.
struct ExpectedCounts {
  std::int64_t messages = 0;
  std::int64_t visible_messages = 0;
  std::int64_t conversations = 0;
};
ExpectedCounts expected_counts(const fixtures::SmsDbDescription& description);

fixtures::BackupBuilder live_backup_builder(Encryption encryption);

// Writes it as the sandbox's live backup of `udid`.
fixtures::WrittenBackup write_live_backup(const ArchiveSandbox& sandbox, Encryption encryption,
                                          bool without_status_and_info = false);

// The keys of the phone's password, for an encrypted backup folder.
backup::ClassKeys phone_keys(const fs::path& dir);

// True when the Files row would be kept by an archive.
bool selected(std::string_view domain, std::string_view relative_path);

// Every regular file below the folder, relative to it, sorted.
std::vector<std::string> files_below(const fs::path& folder);

// The rows of a Manifest.db as text lines (fileID|domain|relativePath|flags|hex(file)), with an
// optional WHERE condition, ordered by fileID.
std::vector<std::string> manifest_rows(const fs::path& manifest_db, std::string_view where = "");

// `sha256sum` of a file, by the system tool.
std::string sha256sum_of(const fs::path& file);

}  // namespace vlm::archive::testing
