/*
 * Generates the message and contact data that the message suites run against, and writes it out as
 * backups. The build goes in layers: phone_messages and phone_contacts describe the rows,
 * phone_builder sets up a builder, write_backup_of puts the databases into it, and
 * write_live_backup writes it into the sandbox, where open_phone_backup can open it. The message
 * ids tie things together, since dates, GUIDs and the links between messages are all computed from
 * them. Fixture and backup errors are rethrown as std::runtime_error, because these helpers return
 * values and gtest's ASSERT macros work only in functions returning void.
 */
#include "messages_test_support.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "backup/keybag.hpp"
#include "fixtures/message_summary.hpp"
#include "support/temp_tree.hpp"

namespace vlm::messages::testing {

namespace {

// Shifting fixes the byte order whatever the host's is: 0x1234 is appended as 12 then 34.
void put_be16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void put_be32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_be64(Bytes& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Fills in what the messages have in common and leaves the rest at the fixture's defaults for the
// caller to set. The date follows from the id, so message 5 is 240 seconds after message 1;
// unix_ms_of_message repeats this formula and has to change with it.
fixtures::SmsMessage message(std::int64_t id, std::vector<std::int64_t> chats, std::optional<std::string> handle,
                             std::optional<std::string> text) {
  fixtures::SmsMessage m;
  m.id = id;
  m.guid = guid_of_message(id);
  m.text = std::move(text);
  m.handle = std::move(handle);
  m.date = base_date + 60 * (id - 1);
  m.chats = std::move(chats);
  return m;
}

}  // namespace

Bytes patched_sms_db(const fixtures::SmsDbDescription& messages, std::string_view sql) {
  auto files = fixtures::build_sms_db(messages);
  if (!files) throw std::runtime_error(files.error());
  const vlm::testing::TempTree scratch("vlm-messages-db");
  const fs::path path = scratch.path() / "sms.db";
  if (auto written = fixtures::write_database_files(*files, path); !written) throw std::runtime_error(written.error());
  run_sql(path, std::string(sql) + ";PRAGMA journal_mode=DELETE;");
  return read_bytes(path);
}

// The base class is constructed first, so root() is usable here, and home_ is initialised before
// this body runs, so it sees the earlier HOME before setenv replaces it.
Sandbox::Sandbox() : StorageSandbox("vlm-messages-test") {
  fs::create_directories(root() / "home");
  ::setenv("HOME", (root() / "home").c_str(), 1);
}

// The iterator yields directories as well as files, and both go into the list.
std::vector<std::string> files_below(const fs::path& folder) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    files.push_back(fs::relative(entry.path(), folder).string());
  }
  // Directory iteration has no specified order; sorting lets tests compare the list with a fixed
  // one.
  std::sort(files.begin(), files.end());
  return files;
}

// Converts to seconds since 1970 before scaling to milliseconds, so message 3 comes out 120,000
// above message 1.
std::int64_t unix_ms_of_message(std::int64_t message_id) {
  return (fixtures::apple_epoch_unix_seconds + base_date + 60 * (message_id - 1)) * 1000;
}

// The id becomes the last group as twelve upper-case hex digits, so message 10 ends in
// 00000000000A. Replies and reactions find their target by this text, so it must stay the same for
// the same id.
std::string guid_of_message(std::int64_t message_id) {
  return fmt::format("4D530000-0000-4000-8000-{:012X}", message_id);
}

Bytes jpeg_bytes() {
  Bytes bytes = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00};
  // The filler wraps at 256 (37 × 7 = 259 is stored as 3) and never hits 0xFF in these 50 steps,
  // so the closing pair stays the only 0xFF after the header.
  for (int i = 0; i < 50; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
  bytes.push_back(0xFF);
  bytes.push_back(0xD9);
  return bytes;
}

Bytes png_bytes() {
  // A header of 16 by 16 pixels; nothing decodable after it.
  Bytes bytes = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D,
                 'I',  'H', 'D', 'R', 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10};
  for (int i = 0; i < 12; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  return bytes;
}

Bytes caf_bytes() {
  // Core Audio Format: the file header, a description of 16-bit big-endian mono PCM at 8 kHz, and
  // a quarter second of a 440 Hz tone.
  constexpr std::uint32_t rate = 8000;
  constexpr int frames = 2000;
  Bytes bytes;
  put_text(bytes, "caff");
  put_be16(bytes, 1);
  put_be16(bytes, 0);
  put_text(bytes, "desc");
  // The size of the description that follows: 8 bytes of sample rate and six 4-byte fields. It
  // must change if a field is added.
  put_be64(bytes, 32);
  const double sample_rate = rate;
  std::uint64_t rate_bits = 0;
  // Copies the double's bit pattern, which put_be64 then writes in big-endian order; converting
  // the value to an integer instead would store the number 8000, not a floating-point rate.
  std::memcpy(&rate_bits, &sample_rate, sizeof rate_bits);
  put_be64(bytes, rate_bits);
  put_text(bytes, "lpcm");
  put_be32(bytes, 0);  // big-endian integers
  put_be32(bytes, 2);  // bytes per packet
  put_be32(bytes, 1);  // frames per packet
  put_be32(bytes, 1);  // channels
  put_be32(bytes, 16);
  put_text(bytes, "data");
  // The chunk size counts the 4-byte edit count as well as the samples: 4 + 2 × 2000 = 4004.
  put_be64(bytes, 4 + 2 * frames);
  put_be32(bytes, 0);  // edit count
  for (int i = 0; i < frames; ++i) {
    const double sample = 8000.0 * std::sin(2.0 * 3.14159265358979 * 440.0 * i / rate);
    // The peak of 8000 fits a signed 16-bit sample. Going through int16_t first keeps negative
    // samples well defined: -1 becomes 0xFFFF, whereas a negative double cast straight to an
    // unsigned type is undefined.
    put_be16(bytes, static_cast<std::uint16_t>(static_cast<std::int16_t>(sample)));
  }
  return bytes;
}

// gtest accepts only letters, digits and underscores in parameterised names, so a version such as
// 9.3 has to become ios9_3.
std::string generation_test_name(SmsGeneration generation) {
  std::string name(fixtures::ios_version_of(generation));
  std::replace(name.begin(), name.end(), '.', '_');
  return "ios" + name;
}

// Each message stands for one shape of row that a reader must handle. Tests refer to them by id
// and chat, so a new shape belongs at the end, under a new id.
fixtures::SmsDbDescription phone_messages(SmsGeneration generation) {
  using fixtures::SmsAttachment;
  using fixtures::SmsChat;
  fixtures::SmsDbDescription d;
  d.generation = generation;
  const std::string a(ann), b(bob), c(carol);
  d.chats = {
      SmsChat{.id = ann_imessage_chat, .participants = {a}},
      SmsChat{.id = ann_sms_chat, .service = "SMS", .participants = {a}},
      SmsChat{.id = group_chat,
              .style = fixtures::group_chat_style,
              .display_name = "Weekend plans",
              .participants = {a, b, c}},
      SmsChat{.id = deleted_only_chat, .participants = {c}},
      SmsChat{.id = empty_chat, .participants = {b}},
  };

  auto m1 = message(1, {ann_imessage_chat}, a, "Hi from Ann");
  auto m2 = message(2, {ann_imessage_chat}, a, "Hello Ann");
  m2.is_from_me = true;
  m2.attachments = {SmsAttachment{std::string(jpeg_attachment), "image/jpeg", jpeg_bytes()}};
  auto m3 = message(3, {ann_imessage_chat}, a, "Liked \u201cHello Ann\u201d");
  m3.associated_type = 2001;
  // The reaction names its target by GUID behind a part prefix; message 7 uses the other prefix
  // form, "bp:".
  m3.associated_guid = "p:0/" + guid_of_message(2);
  auto m4 = message(4, {ann_sms_chat}, a, "Hi via SMS");
  m4.service = "SMS";
  m4.attachments = {SmsAttachment{std::string(caf_attachment), "audio/x-caf", caf_bytes()}};
  // Takes back the like of message 3, but from the SMS chat while its target is in the iMessage
  // chat, so the two only meet when Ann's chats are read as one conversation.
  auto m5 = message(5, {ann_sms_chat}, a, "Removed a like from \u201cHello Ann\u201d");
  m5.service = "SMS";
  m5.associated_type = 3001;
  m5.associated_guid = "p:0/" + guid_of_message(2);
  // The text column is null and the words are only in the attributed body.
  auto m6 = message(6, {group_chat}, b, std::nullopt);
  m6.attributed_body = fixtures::attributed_body("Group hello from Bob");
  auto m7 = message(7, {group_chat}, c, "Reacted \U0001F389 to \u201cGroup hello from Bob\u201d");
  m7.associated_type = 2006;
  m7.associated_emoji = "\U0001F389";
  m7.associated_guid = "bp:" + guid_of_message(6);
  auto m8 = message(8, {group_chat}, std::nullopt, "Edited text");
  m8.is_from_me = true;
  m8.summary_info = fixtures::edited_summary("Edit text", "Edited text");
  m8.date_edited = m8.date + 30;
  auto m9 = message(9, {group_chat}, std::nullopt, std::nullopt);
  m9.is_from_me = true;
  // Its single part, index 0, is unsent, so nothing of the message remains.
  m9.summary_info = fixtures::unsent_summary(1, {0});
  auto m10 = message(10, {group_chat}, b, std::nullopt);
  // Three states of an attachment: stored with its bytes, named but without a file, and without
  // even a name.
  m10.attachments = {
      SmsAttachment{std::string(plugin_attachment), "application/octet-stream", bytes_of("plugin payload")},
      SmsAttachment{"~/Library/SMS/Attachments/00/10/AT4/missing.jpg", "image/jpeg", std::nullopt},
      SmsAttachment{std::nullopt, "image/png", std::nullopt},
  };
  auto m11 = message(11, {group_chat}, c, std::nullopt);
  m11.attributed_body = fixtures::attributed_body(text_with_class_name, fixtures::AttributedBodyForm::mutable_);
  // In no chat directly, only in the recoverable list; message 13 is in both, and message 15 in
  // neither.
  auto m12 = message(12, {}, c, "Deleted to Carol");
  m12.recoverable_chats = {deleted_only_chat};
  auto m13 = message(13, {ann_sms_chat}, a, "Deleted but still joined");
  m13.is_from_me = true;
  m13.service = "SMS";
  m13.recoverable_chats = {ann_sms_chat};
  auto m14 = message(14, {group_chat}, b, "No date");
  m14.stored_date = 0;
  auto m15 = message(15, {}, b, "Orphan");

  d.messages = {m1, m2, m3, m4, m5, m6, m7, m8, m9, m10, m11, m12, m13, m14, m15};
  return d;
}
// Message 16 keeps to the date formula, 60 × 15 seconds after the first, so unix_ms_of_message
// holds for it too. It has to stay last, because the log takes its rows from the end of the list.
fixtures::SmsDbDescription messages_with_log(SmsGeneration generation) {
  auto d = phone_messages(generation);
  fixtures::SmsMessage late;
  late.id = 16;
  late.guid = guid_of_message(16);
  late.text = "Only in the log";
  late.handle = std::string(ann);
  late.service = "SMS";
  late.date = base_date + 60 * 15;
  late.chats = {ann_sms_chat};
  d.messages.push_back(late);
  d.messages_in_wal = 1;
  return d;
}

fixtures::AddressBookDescription phone_contacts() {
  using fixtures::AddressKey;
  fixtures::AddressBookDescription d;
  fixtures::ContactPerson ann_card{.id = 1,
                                   .first = "Ann",
                                   .last = "Lee",
                                   .organization = "Acme",
                                   .job_title = "Engineer",
                                   .nickname = "Annie",
                                   .birthday = "-31536000",
                                   .note = "Met at work"};
  ann_card.values = {
      fixtures::phone("(555) 123-0001"),
      fixtures::phone("   ", fixtures::work_label),
      fixtures::email("ann@example.com"),
      fixtures::postal_address({{AddressKey::street, "1 Main St"},
                                {AddressKey::city, "Springfield"},
                                {AddressKey::state, "il"},
                                {AddressKey::postal_code, "62701"},
                                {AddressKey::country_code, "us"}}),
      fixtures::postal_address({{AddressKey::street, "  "}, {AddressKey::city, ""}}, fixtures::work_label),
      fixtures::ContactValue{fixtures::url_property, "_$!<HomePage>!$_", "https://ann.example", {}},
      fixtures::phone(" 555 0100 ", "Work 2"),
  };
  ann_card.pictures = {png_bytes()};

  fixtures::ContactPerson bob_card{.id = 2, .first = "Bob"};
  bob_card.values = {fixtures::email(" Bob@Example.com ", fixtures::work_label)};
  bob_card.pictures = {jpeg_bytes(), png_bytes()};

  // No name, no company, no nickname: its number (Ann's) must name nobody, although it comes later.
  fixtures::ContactPerson nameless{.id = 3, .job_title = "Plumber"};
  nameless.values = {fixtures::phone("+1 555 123 0001")};

  fixtures::ContactPerson carol_card{.id = 4, .first = "Carol", .last = "Jones"};
  carol_card.values = {fixtures::phone("+44 7700 900123", std::nullopt)};
  carol_card.pictures = {bytes_of("GIF89a carol")};

  d.people = {ann_card, bob_card, nameless, carol_card};
  // Counts from the end of people, so Carol must stay the last card.
  d.people_in_wal = 1;
  return d;
}

fixtures::BackupBuilder phone_builder(Encryption encryption) {
  fixtures::BackupBuilder builder;
  builder.udid(std::string(udid)).seed(7);
  if (encryption == Encryption::encrypted) builder.encrypted(std::string(password));
  return builder;
}

fs::path write_live_backup(const Sandbox& sandbox, const fixtures::BackupBuilder& builder) {
  const fs::path dir = sandbox.live_dir(udid);
  auto written = builder.write(dir);
  if (!written) throw std::runtime_error(written.error());
  return dir;
}

// The databases must be added before the builder writes. Contacts default to phone_contacts(), so
// a backup without an address book needs an explicit std::nullopt.
fs::path write_backup_of(const Sandbox& sandbox, const fixtures::SmsDbDescription& messages, Encryption encryption,
                         const std::optional<fixtures::AddressBookDescription>& contacts) {
  auto builder = phone_builder(encryption);
  if (auto added = fixtures::add_messages(builder, messages); !added) throw std::runtime_error(added.error());
  if (contacts) {
    if (auto added = fixtures::add_contacts(builder, *contacts); !added) throw std::runtime_error(added.error());
  }
  return write_live_backup(sandbox, builder);
}

fs::path write_phone_backup(const Sandbox& sandbox, SmsGeneration generation, Encryption encryption,
                            const std::optional<fixtures::AddressBookDescription>& contacts) {
  return write_backup_of(sandbox, phone_messages(generation), encryption, contacts);
}

// The encryption must be the one the backup was written with: keys are loaded from the keybag only
// for an encrypted one, and a plain one is opened with none.
backup::OpenBackup open_phone_backup(const fs::path& dir, Encryption encryption) {
  std::optional<backup::ClassKeys> keys;
  if (encryption == Encryption::encrypted) {
    auto loaded = backup::load_keybag(dir, password);
    if (!loaded) throw std::runtime_error(loaded.error());
    keys = std::move(*loaded);
  }
  auto opened = backup::open_backup_dir(dir, std::move(keys));
  if (!opened) throw std::runtime_error(opened.error());
  return std::move(*opened);
}

}  // namespace vlm::messages::testing
