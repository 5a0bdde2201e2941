// A whole sms.db as a backup holds it: the input is the stored file of a plain backup whose
// Manifest.db names it. The conversation list is read, and each of the first conversations is
// loaded by both plans (through the join tables' indexes, and by the scan), which must give the
// same messages when both read it (the scan does more work, so its limit may stop it alone), and
// written as the page's JSON. The readers' work limits bound a crafted file.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "backup/open_backup.hpp"
#include "backup/work_dir.hpp"
#include "fuzz_check.hpp"
#include "messages/conversations.hpp"
#include "messages/message_list.hpp"
#include "one_file_backup.hpp"
#include "util/sqlite.hpp"

namespace {

// The name phones give it among a backup's stored files.
constexpr vlm::fuzzing::StoredFile sms_db{"3d0d7e5fb2ce288813306e4d4636395e047a3d28", "HomeDomain",
                                          "Library/SMS/sms.db"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm;
  const auto& made = fuzzing::one_file_backup("sms", sms_db);
  fuzzing::store_input(made, data, size);
  const backup::OpenBackup backup{.dir = made.folder};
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
