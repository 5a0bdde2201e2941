// A whole sms.db as a backup holds it: the input is the stored file of a plain backup whose
// Manifest.db names it. The conversation list is read, and each of the first conversations is
// loaded by both plans (through the join tables' indexes, and by the scan), which must give the
// same messages when both read it (the scan does more work, so its limit may stop it alone), and
// written as the page's JSON. The readers' work limits bound a crafted file.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup/open_backup.hpp"
#include "backup/work_dir.hpp"
#include "fuzz_check.hpp"
#include "messages/conversations.hpp"
#include "messages/message_list.hpp"
#include "util/sqlite.hpp"

namespace {

namespace fs = std::filesystem;

// The name phones give sms.db among a backup's stored files: SHA-1 of "HomeDomain-Library/SMS/sms.db".
constexpr std::string_view sms_db_file_id = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";

void remove_folders();

// A plain backup folder of this process: Manifest.db naming sms.db, removed at exit with its work folder.
const fs::path& backup_folder() {
  // Never destroyed: the exit handler reads it after the statics are gone.
  static const fs::path* const made = [] {
    std::string pattern = (fs::temp_directory_path() / "vlm-fuzz-sms-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    const fs::path folder(pattern);
    auto manifest =
        vlm::util::SqliteConnection::open(folder / "Manifest.db", vlm::util::SqliteOpenMode::read_write_create);
    if (!manifest ||
        !manifest->exec("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, "
                        "file BLOB);"
                        "INSERT INTO Files VALUES ('3d0d7e5fb2ce288813306e4d4636395e047a3d28', 'HomeDomain', "
                        "'Library/SMS/sms.db', 1, NULL);")) {
      std::abort();
    }
    fs::create_directories(folder / sms_db_file_id.substr(0, 2));
    std::atexit(remove_folders);
    return new fs::path(folder);
  }();
  return *made;
}

void remove_folders() {
  std::error_code ignored;
  if (const auto work = vlm::backup::decryption_work_dir(backup_folder())) fs::remove_all(*work, ignored);
  fs::remove_all(backup_folder(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm;
  const fs::path stored = backup_folder() / sms_db_file_id.substr(0, 2) / sms_db_file_id;
  {
    std::ofstream out(stored, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const backup::OpenBackup backup{.dir = backup_folder()};
  const auto conversations = messages::load_conversations(backup);
  if (!conversations) return 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(conversations->size(), 4); ++i) {
    const auto chat = (*conversations)[i].id;
    const auto seek = messages::load_messages_with(backup, chat, messages::MessagePlan::seek_by_chat);
    const auto scan = messages::load_messages_with(backup, chat, messages::MessagePlan::scan_messages);
    if (seek && scan) VLM_FUZZ_CHECK(*seek == *scan);
    (void)messages::conversation_json(backup, chat, messages::MessageWindow{.count = 20});
  }
  return 0;
}
