#pragma once
// What the message suites share: the storage sandbox, the generated phone databases every reader
// is tested against, and the moments they hold.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/open_backup.hpp"
#include "fixtures/address_book.hpp"
#include "fixtures/attributed_body.hpp"
#include "fixtures/backup_builder.hpp"
#include "fixtures/sms_db.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/storage_sandbox.hpp"

namespace vlm::messages::testing {

namespace fs = std::filesystem;
using fixtures::Bytes;
using fixtures::SmsGeneration;

using vlm::testing::bytes_of;
using vlm::testing::read_bytes;
using vlm::testing::run_sql;
using vlm::testing::sqlite_image;
using vlm::testing::text_of;

// The storage sandbox, with HOME at <root>/home too.
class Sandbox : public vlm::testing::StorageSandbox {
 public:
  Sandbox();

 private:
  // What the sandbox (or a test inside it) changes, put back when it goes away.
  vlm::testing::ScopedEnv home_{"HOME"};
  vlm::testing::ScopedEnv ffmpeg_{"VELMARINTH_FFMPEG"};
};

// Every file below the folder, relative to it.
std::vector<std::string> files_below(const fs::path& folder);

// --- the phone ---

// Whether these tests run under AddressSanitizer: its instrumented workers run slower, and have no
// address-space limit (the shadow memory needs terabytes of address space).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized_build = true;
#else
inline constexpr bool sanitized_build = false;
#endif

inline constexpr std::string_view udid = "00008030-001A2B3C4D5E6F70";
inline constexpr std::string_view password = "correct horse";

// Handles.
inline constexpr std::string_view ann = "+15551230001";
inline constexpr std::string_view bob = "bob@example.com";
inline constexpr std::string_view carol = "+447700900123";

// Chats: Ann over iMessage (1) and over SMS (2) form one conversation listed under 2; 3 is a group;
// 4 holds only recently deleted messages; 5 holds nothing.
inline constexpr std::int64_t ann_imessage_chat = 1;
inline constexpr std::int64_t ann_sms_chat = 2;
inline constexpr std::int64_t group_chat = 3;
inline constexpr std::int64_t deleted_only_chat = 4;
inline constexpr std::int64_t empty_chat = 5;

// Seconds since 2001 of the first message; message n (1-based) is `base_date + 60 × (n − 1)`.
inline constexpr std::int64_t base_date = 700'000'000;
std::int64_t unix_ms_of_message(std::int64_t message_id);
std::string guid_of_message(std::int64_t message_id);

inline constexpr std::string_view jpeg_attachment = "~/Library/SMS/Attachments/ab/11/AT1/IMG_0001.JPG";
inline constexpr std::string_view caf_attachment = "/var/mobile/Library/SMS/Attachments/cd/12/AT2/Audio Message.caf";
inline constexpr std::string_view plugin_attachment = "~/Library/SMS/Attachments/ef/13/AT3/x.pluginPayloadAttachment";
// Message 11's text, only in its rich body: it names the string class itself, so a byte search for
// the class name lands inside the text.
inline constexpr std::string_view text_with_class_name = "Say NSString+x twice";

Bytes jpeg_bytes();
Bytes caf_bytes();
Bytes png_bytes();

// Every generation, oldest first, for the suites that run against each.
inline constexpr SmsGeneration every_generation[] = {SmsGeneration::ios9, SmsGeneration::ios10, SmsGeneration::ios14,
                                                     SmsGeneration::ios16, SmsGeneration::ios18};

// The name of a parameterised case for a generation: "ios" and its version with "_" for ".".
std::string generation_test_name(SmsGeneration generation);

// The phone's messages as the generation writes them.
fixtures::SmsDbDescription phone_messages(SmsGeneration generation);

// The phone's messages and one more, message 16 to Ann's SMS chat, only in sms.db's log.
fixtures::SmsDbDescription messages_with_log(SmsGeneration generation);

// Ann, Bob, a card without a name, and Carol, whose card is only in the -wal files.
fixtures::AddressBookDescription phone_contacts();

enum class Encryption { plain, encrypted };

// A backup of the phone in the sandbox's storage location (its live backup).
fs::path write_phone_backup(const Sandbox& sandbox, SmsGeneration generation, Encryption encryption = Encryption::plain,
                            const std::optional<fixtures::AddressBookDescription>& contacts = phone_contacts());

// A builder for the phone's backup (its UDID, and its password when encrypted), and writing it as
// the live backup.
fixtures::BackupBuilder phone_builder(Encryption encryption = Encryption::plain);
fs::path write_live_backup(const Sandbox& sandbox, const fixtures::BackupBuilder& builder);

// The same with any message database.
fs::path write_backup_of(const Sandbox& sandbox, const fixtures::SmsDbDescription& messages,
                         Encryption encryption = Encryption::plain,
                         const std::optional<fixtures::AddressBookDescription>& contacts = phone_contacts());

// sms.db of the description (its log folded in) after running `sql` on it, as one rollback-journal
// image: for rows the generator cannot write (a NULL date, say).
Bytes patched_sms_db(const fixtures::SmsDbDescription& messages, std::string_view sql);

// Opens a written backup folder with the password the phone uses.
backup::OpenBackup open_phone_backup(const fs::path& dir, Encryption encryption = Encryption::plain);

}  // namespace vlm::messages::testing
