// Writes the fuzz targets' seed corpora (corpus/<target>/) from the test fixtures: the generators'
// keybags, index files, rich bodies and property lists, and the forms the stand-ins answer with.
// Usage: vlm_fuzz_seeds tests/fuzz/corpus. Not part of the test run.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai/summary_store.hpp"
#include "archive/archive_info.hpp"
#include "archive/settings.hpp"
#include "archive_ops/archive_listing.hpp"
#include "archive_ops/create_archive.hpp"
#include "backup_test_support.hpp"
#include "fixtures/address_book.hpp"
#include "fixtures/attributed_body.hpp"
#include "fixtures/backup_crypto.hpp"
#include "fixtures/file_blob.hpp"
#include "fixtures/keybag_writer.hpp"
#include "fixtures/mbdb_writer.hpp"
#include "fixtures/message_summary.hpp"
#include "fixtures/sms_db.hpp"
#include "groups/groups_file.hpp"
#include "tsa_stand_in.hpp"
#include "util/zip_writer.hpp"
#include "verified_export/verified_export.hpp"

namespace fs = std::filesystem;
using vlm::fixtures::Bytes;

namespace {

// Set once by main before the first call to seed, which is its only reader. It is global so that
// the functions below need no arguments.
fs::path root;

// The name becomes the file's name, so it has to be unique within a target: a second seed of the
// same name replaces the first. A later run overwrites its own files, but leaves those whose names
// are no longer written here.
void seed(const std::string& target, const std::string& name, std::string_view bytes) {
  fs::create_directories(root / target);
  // Binary mode keeps CR LF pairs and lone line feeds as given, which the HTTP and event-stream
  // seeds depend on.
  std::ofstream out(root / target / name, std::ios::binary | std::ios::trunc);
  // The length is passed along, so zero bytes inside a seed are written too.
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Copies byte for byte, with no change of encoding; zero bytes stay in the string.
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Puts a selector or flags byte in front of the payload. In plist_keybag, for example, the target
// takes an even first byte as a property list and an odd one as a keybag.
std::string prefixed(char first, std::string_view rest) {
  // Parentheses matter here: with braces the 1 would be taken as a character, giving two
  // characters instead of one repeated once.
  std::string out(1, first);
  out.append(rest);
  return out;
}

// The range target copies its first eight bytes into an integer with memcpy, so the total is
// written the same way, in the byte order of the machine that runs this.
std::string total_then(std::uint64_t total, std::string_view header) {
  std::string out(sizeof total, '\0');
  std::memcpy(out.data(), &total, sizeof total);
  return out + std::string(header);
}

void typedstream() {
  using vlm::fixtures::AttributedBodyForm;
  seed("typedstream", "plain", text_of(vlm::fixtures::attributed_body("Hello there")));
  seed("typedstream", "mutable", text_of(vlm::fixtures::attributed_body("Mutable text", AttributedBodyForm::mutable_)));
  // Two-byte and four-byte UTF-8 sequences, followed by a class name that is here only part of the
  // text.
  seed("typedstream", "emoji", text_of(vlm::fixtures::attributed_body("caf\xC3\xA9 \xF0\x9F\x98\x80 NSString")));
  // 300 characters are more than a single length byte can count.
  seed("typedstream", "long", text_of(vlm::fixtures::attributed_body(std::string(300, 'x'))));
}

void plist_keybag() {
  vlm::fixtures::ByteSource source(7);
  // Inside std::pair the two literals, of different lengths, both become const char*, so the pairs
  // have one type and can stand in one braced list.
  for (const auto& [name, sha256] : {std::pair{"two-rounds", true}, std::pair{"one-round", false}}) {
    // The target unlocks with this same password, and only when neither count is above 4. A higher
    // count here would end the replay before any key is derived.
    vlm::fixtures::KeybagOptions options{.password = "password", .iterations = 1};
    options.sha256_iterations = sha256 ? std::optional<std::uint32_t>(1) : std::nullopt;
    options.classes = {1, 3};
    seed("plist_keybag", std::string("keybag-") + name, prefixed('\x01', text_of(write_keybag(options, source).bytes)));
  }
  vlm::backup::testing::BinaryPlistWriter writer;
  const auto key = writer.ascii("Product Version");
  // ASCII could hold this value; writing it as UTF-16 puts both kinds of string into one document.
  const auto value = writer.utf16(u"17.5");
  const auto shared = writer.ascii("shared");
  // The value from a single ascii call is listed three times, where three calls would have asked
  // for three strings.
  const auto list = writer.array({shared, shared, shared});
  const auto list_key = writer.ascii("List");
  // The zero selector is passed as a char. As part of a C string literal it would end the text at
  // once.
  seed("plist_keybag", "binary",
       prefixed('\x00', text_of(writer.write(writer.dict({{key, value}, {list_key, list}})))));
  // Unlike the binary seed, this one has a BackupKeyBag entry in its root dictionary, the key the
  // target looks up after parsing.
  seed("plist_keybag", "xml", prefixed('\x00', R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>IsEncrypted</key><true/><key>BackupKeyBag</key><data>VkVSUwAAAAQAAAAE</data>
<key>Lockdown</key><dict><key>ProductVersion</key><string>17.5</string></dict><key>Date</key>
<date>2024-05-01T10:00:00Z</date><key>Count</key><integer>3</integer><array><real>1.5</real></array></dict></plist>)"));
}

// One record each for a plain file, a directory and a symbolic link. Each sets only the fields it
// needs; the rest keep the generator's defaults, including the first record's mode.
void mbdb() {
  using namespace vlm::fixtures;
  std::vector<MbdbRecord> records(3);
  records[0].domain = "HomeDomain";
  records[0].relative_path = "Library/SMS/sms.db";
  // A filler of one repeated byte, not the hash of any content.
  records[0].data_hash = std::string(20, '\x11');
  records[0].size = 4096;
  records[0].properties = {{"name", "value"}};
  records[1].domain = "HomeDomain";
  records[1].relative_path = "Library/SMS";
  records[1].mode = mbdb_mode_directory;
  records[2].domain = "MediaDomain";
  records[2].relative_path = "Library/SMS/Attachments/ab/link";
  records[2].link_target = "../x";
  records[2].mode = mbdb_mode_symlink;
  records[2].encryption_key = std::string(44, '\x22');
  seed("mbdb", "three-records", text_of(encode_mbdb(records)));
  // No records at all, so the seed is whatever the encoder writes for an empty list.
  seed("mbdb", "empty", text_of(encode_mbdb({})));
}

// One seed is a whole ZIP, built as a temporary file and read back; the other two are bare names,
// without any archive around them.
void bundle_names() {
  const fs::path zip = fs::temp_directory_path() / "vlm-fuzz-seed.zip";
  auto writer = vlm::util::ZipWriter::create(zip);
  if (!writer) throw std::runtime_error(writer.error());
  // Every entry gets the same two bytes of content, since the entries differ in their names alone:
  // plain, in a folder, and with a non-ASCII letter.
  const std::uint8_t bytes[] = {'{', '}'};
  (void)writer->add_bytes("archive.json", bytes, 0);
  (void)writer->add_bytes("Manifest.db", bytes, 0);
  (void)writer->add_bytes("3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28", bytes, 0);
  (void)writer->add_bytes("caf\xC3\xA9/name.txt", bytes, 0);
  // A ZIP's directory of entries stands at its end, so the file can be read back only after
  // finish. main catches nothing: a throw here ends the program with the later corpora unwritten.
  if (auto done = writer->finish(); !done) throw std::runtime_error(done.error());
  std::ifstream in(zip, std::ios::binary);
  seed("bundle_names", "bundle.zip", std::string(std::istreambuf_iterator<char>(in), {}));
  fs::remove(zip);
  // Climbs above its start: a goes one level down, the first .. returns to the start, the second
  // leaves it, and b then lies outside.
  seed("bundle_names", "dotdot", "a/../../b");
  // With the escapes resolved the name is a\b\.\c, with no forward slash in it.
  seed("bundle_names", "backslash", "a\\b\\.\\c");
}

// Each seed has two bytes before the event stream. The second is built as a string of its own
// because a hex escape takes every hex digit after it: written as one literal, the e of event or
// the d and a of data would join the number.
void model_reply() {
  // The two text deltas differ in form: the first has an event line and ends in line feeds, the
  // second has neither an event line nor an inner type and ends in CR LF. The doubled backslash
  // leaves a JSON escape in the text, not the letter itself.
  seed("model_reply", "anthropic",
       prefixed('\x01', std::string(1, '\x20') +
                            "event: message_start\ndata: {\"type\":\"message_start\"}\n\n"
                            "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":"
                            "\"text_delta\",\"text\":\"- First\"}}\n\n"
                            "data: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\" point\\u00e9\"}}\r\n\r\n"
                            "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"));
  // The first chunk has a role and no content; the next two together give Hello world. The closing
  // [DONE] is not JSON, so it cannot go through the JSON reader like the others.
  seed("model_reply", "openai",
       prefixed('\x00', std::string(1, '\x07') +
                            "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n"
                            "data: {\"choices\":[{\"delta\":{\"content\":\"Hello\"}}]}\n\n"
                            "data: {\"choices\":[{\"delta\":{\"content\":\" world\"}}]}\n\ndata: [DONE]\n\n"));
  seed("model_reply", "error",
       prefixed('\x01', std::string(1, '\x40') +
                            "data: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":"
                            "\"Overloaded\"}}\n\n"));
}

// One archive's record as the archive build writes it.
vlm::archive::ArchiveInfo sample_archive_info() {
  // Shared by archive_json and settings_index, which each work on their own copy. The id is the
  // udid, an @ and the timestamp, so the three have to be changed together.
  vlm::archive::ArchiveInfo info;
  info.id = "00008030-001A2B3C4D5E6F70@2024-05-01_100000";
  info.udid = "00008030-001A2B3C4D5E6F70";
  info.timestamp = "2024-05-01_100000";
  // Milliseconds since 1970 for 10:00:00 UTC on 1 May 2024, the same moment as the timestamp
  // above.
  info.created_ms = 1714557600000;
  info.message_count = 42;
  info.conversation_count = 3;
  info.visible_message_count = 40;
  info.file_count = 17;
  info.total_bytes = 123456;
  info.encrypted = true;
  return info;
}

void archive_json() {
  vlm::archive::ArchiveInfo info = sample_archive_info();
  seed("archive_json", "record", vlm::archive::to_pretty_json(info));
  // The second record is the reverse of the first in its optional fields: no conversation count,
  // but a device name. It is also written in the compact form.
  info.conversation_count.reset();
  info.device_name = "Phone";
  seed("archive_json", "with-name", vlm::archive::to_compact_json(info));
  // The key extra comes twice, first as a nested object with a null inside, then as a number, so
  // the seed has both unknown and repeated keys.
  seed("archive_json", "unknown-keys", R"({"id":"a@b","udid":"a","extra":{"x":[1,2,{"y":null}]},"extra":1})");
}

void checksums_json() {
  vlm::archive::Checksums checksums;
  // Each value is one hex digit repeated 64 times, the length of a SHA-256 digest in hex, and
  // belongs to no real file. One path is not ASCII.
  checksums.files = {
      {"Manifest.db", std::string(64, 'a')}, {"sms.db", std::string(64, 'b')}, {"caf\xC3\xA9/x", std::string(64, 'c')}};
  seed("checksums_json", "record", vlm::archive::encode_checksums(checksums));
  // An empty files object beside members that hold nested values of several types.
  seed("checksums_json", "other-members", R"({"files":{},"note":{"a":[true,1.5,"x"]},"algo":"sha256"})");
}

void link_html() {
  // The tags vary in letter case, quote style and attribute order, and the image address is
  // relative with an escaped ampersand. The last one's attribute is data-property, which only ends
  // like the real one.
  seed("link_html", "open-graph",
       R"(<html><head><title> Plain &amp; simple </title><meta property="og:title" content="Title &#39;A&#39;">
<META content='D' PROPERTY='og:description'><meta name="description" content="fallback">
<meta property="og:image" content="/img/a.png?x=1&amp;y=2"><meta data-property="og:site_name" content="Site">
</head><body>text</body></html>)");
  // The title begins with a line feed, has another between its words and ends in a wide Unicode
  // space, so trimming ASCII blanks alone does not clean it.
  seed("link_html", "title-only", "<title>\n Multi\nline \xE2\x80\x83</title>");
}

// Each seed is an address, a line feed and a second reference. The second is in turn a relative
// path, a host without a scheme, a query alone and nothing at all.
void link_url() {
  seed("link_url", "capitals", "HTTP://Site.TEST:8080/a/../page?q=a b#frag\n../img/caf\xC3\xA9 1.png");
  // The host part is a percent-encoded digit: %35 stands for 5.
  seed("link_url", "numeric-host", "hTtp:%35\n//other.example/x");
  seed("link_url", "ipv6", "https://[::FFFF:10.0.0.1]:443/\\path\\x\n?only=query");
  seed("link_url", "userinfo", " \thttp://user:pa ss@example.com:80/%7e/\r\n\n");
}

// Every seed opens with the same 32 digest bytes, followed by a reply. Only granted carries a
// reply made for that digest; other-data pairs it with a reply about something else.
void timestamp_reply() {
  std::array<std::uint8_t, 32> asked{};
  asked.fill(0x5a);
  const std::string digest(asked.begin(), asked.end());
  // Granted replies of the stand-in authority (`openssl ts -reply`), for this digest and another.
  const fs::path folder = fs::temp_directory_path() / "vlm-fuzz-seed-tsa";
  // A run that threw before reaching the removal below leaves this folder behind, so it is emptied
  // before use.
  fs::remove_all(folder);
  fs::create_directories(folder);
  {
    const vlm::exporting::testing::TsaStandIn authority(folder);
    const auto query = vlm::exporting::build_timestamp_request(asked);
    const auto granted = authority.reply(std::string_view(reinterpret_cast<const char*>(query.data()), query.size()));
    if (!granted) throw std::runtime_error("the stand-in authority gave no reply");
    seed("timestamp_reply", "granted", digest + *granted);
    seed("timestamp_reply", "other-data", digest + authority.reply_for_other_data());
  }
  fs::remove_all(folder);
  // The rejection the stand-in authority gives: a status of 2 and no token.
  seed("timestamp_reply", "rejection",
       digest + std::string("\x30\x0e\x30\x0c\x02\x01\x02\x30\x07\x0c\x05\x62\x75\x73\x79\x21", 16));
  // The last byte is zero, so the explicit length of 5 is needed; a plain C string would lose it.
  seed("timestamp_reply", "short", digest + std::string("\x30\x03\x30\x01\x00", 5));
}

void update_release() {
  // The first byte tells the three kinds of seed apart: 0 for a release description, 1 for a
  // signature with its package, 2 for a version string.
  seed("update_release", "description", prefixed('\x00', R"({
    "version": "1.2.0-beta.1+build.5", "notes": "Faster search", "pub_date": "2025-06-01T12:00:00+02:30",
    "platforms": {
      "windows-x86_64": {"url": "https://example.test/w.msi", "signature": "w"},
      "linux-x86_64": {"url": "https://example.test/l.tar.gz", "signature": "dW50cnVzdGVkIGNvbW1lbnQ6"}
    }, "extra": [1, 2]
  })"));
  // A zero byte separates the signature text from the package bytes. It is made as a one-character
  // string because a literal beginning with a zero byte would be appended as empty.
  seed("update_release", "signature",
       prefixed('\x01',
                "untrusted comment: signature from minisign secret key\n"
                "RUQBCA8WHSQrMjlASUFKWV5lbHN6gYiPlp2kq7K5wMfO1dzj6vH4/wYNFBsiKTA3PkVMU1phaG92fYSLkpmgp66=\n"
                "trusted comment: timestamp:1714557600\tfile:velmarinth.tar.gz\n"
                "AQgPFh0kKzI5QElBSllkbHN6gYiPlp2kq7K5wMfO1dzj6vH4/wYNFBsiKTA3PkVMU1phaG92fYSLkpmgpw==\n" +
                    std::string(1, '\0') + "package bytes"));
  // The pre-release part has the identifiers alpha, 1, x-y and 0, so words, numbers and a hyphen
  // inside an identifier all occur; the build metadata follows the plus sign.
  seed("update_release", "versions", prefixed('\x02', "1.0.0-alpha.1.x-y.0+meta.data"));
}

void range_header() {
  // The total is 2000. Being even, it reaches the parser as it is, whereas the target shifts odd
  // totals right by 40 bits.
  seed("range_header", "first-bytes", total_then(1000 << 1, "bytes=0-99"));
  // A suffix range, asking for the last 500 bytes, with a second range after it, a capital letter
  // and stray blanks.
  seed("range_header", "suffix", total_then(1000 << 1, "Bytes = -500 , 0-1"));
  // The low bit makes the total odd, so the target shifts it: 2 to the 41st plus 1 becomes a file
  // of 2 bytes. The first position, twenty nines, is too large for 64 bits.
  seed("range_header", "open-end", total_then(std::uint64_t{1} << 41 | 1, "bytes=99999999999999999999-"));
}

void text() {
  seed("text", "spaces", "\xE2\x80\x83\t caf\xC3\xA9 \xC2\xA0\xE3\x80\x80");
  // In order: a lead byte without its continuation, an encoded surrogate, a code point above
  // U+10FFFF, and a three-byte sequence cut short by a space.
  seed("text", "ill-formed", "a\xC3\x28\xED\xA0\x80\xF4\x90\x80\x80\xE2\x82 Z");
  // The accented capitals lie outside ASCII, so lowering only A to Z leaves them unchanged.
  seed("text", "mixed-case", "HeLLo \xC3\x89T\xC3\x89 WORLD");
}

// The summaries the message generator writes; the payloads of real phones are copied beside them
// from tests/messages/data/phone-rows (see its README), not written here.
void app_payload() {
  seed("app_payload", "unsent-one-of-three", text_of(vlm::fixtures::unsent_summary(3, {1})));
  // Both parts are listed, the later one first. Part numbers count from 0.
  seed("app_payload", "unsent-all", text_of(vlm::fixtures::unsent_summary(2, {1, 0})));
  seed("app_payload", "edited", text_of(vlm::fixtures::edited_summary("before", "after")));
  seed("app_payload", "plain", text_of(vlm::fixtures::plain_summary()));
}

void groups_summaries() {
  vlm::groups::Group group;
  group.id = "g1";
  group.name = "Trip \xF0\x9F\x8C\x8D";
  group.color = "blue";
  // The quotation marks have to be escaped in JSON, so this note tests the writing as well as the
  // reading.
  group.note = "a \"note\"";
  group.handles = {"+15550100", "ann@example.com"};
  group.group_guids = {"chat123456"};
  group.device_udids = {"00008030-001A"};
  seed("groups_summaries", "groups", vlm::groups::encode_groups_file({{group}}).value());
  // The first summary leaves cloud and generated_at at their defaults; the second sets both and
  // has an empty text.
  const vlm::ai::SummaryList summaries = {
      {.chat_id = 3, .text = "Plans for Friday.", .engine_label = "Local model"},
      {.chat_id = 9, .text = "", .engine_label = "Cloud", .cloud = true, .generated_at = 1'700'000'000'000}};
  seed("groups_summaries", "summaries", vlm::ai::encode_summaries(summaries).value());
}

// [two-byte length][file blob][ciphertext], the file key wrapped under the target's class key
// (class c: 32 bytes of value c), as the backup generator writes an encrypted file.
void encrypted_file() {
  const auto one = [](const std::string& name, std::uint32_t protection_class, std::string_view plaintext,
                      std::optional<std::uint64_t> declared_size, vlm::fixtures::Padding padding,
                      vlm::fixtures::PlistFormat format) {
    // The target builds its class key by the same rule, for example 32 bytes of value 3 for class
    // 3. A different filler here would make the file key impossible to unwrap.
    const Bytes class_key(32, static_cast<std::uint8_t>(protection_class));
    const Bytes file_key(32, 0x5A);
    vlm::fixtures::FileMetadata metadata;
    metadata.relative_path = "Library/SMS/sms.db";
    // Without a declared size the record gives the true one; the seeds that pass a size state less
    // than the plaintext holds.
    metadata.size = declared_size.value_or(plaintext.size());
    metadata.protection_class = protection_class;
    metadata.encryption_key =
        vlm::fixtures::wrapped_key_blob(protection_class, vlm::fixtures::aes_key_wrap(class_key, file_key));
    const auto blob = vlm::fixtures::make_file_blob(metadata, format);
    const Bytes plain(plaintext.begin(), plaintext.end());
    // Has to use the same file key that was wrapped into the metadata above, or the unwrapped key
    // would not decrypt this text.
    const auto ciphertext = vlm::fixtures::aes256_cbc_encrypt(file_key, plain, padding);
    std::string out(2, '\0');
    // Low byte first: a blob of 300 bytes is written as 0x2C, 0x01. Two bytes count up to 65535,
    // so the blob must not be longer than that.
    out[0] = static_cast<char>(blob.size() & 0xFF);
    out[1] = static_cast<char>(blob.size() >> 8);
    seed("encrypted_file", name, out + text_of(blob) + text_of(ciphertext));
  };
  using vlm::fixtures::Padding;
  using vlm::fixtures::PlistFormat;
  // The text is 42 bytes, so the padding adds 6 to fill three blocks of 16.
  one("padded", 3, "SQLite format 3 and the rest of a database", std::nullopt, Padding::pkcs7, PlistFormat::binary);
  one("xml-blob", 1, "hello", std::nullopt, Padding::pkcs7, PlistFormat::xml);
  // Phones record a Size below the file's for some databases; the padding is the truth then.
  one("short-size", 4, std::string(100, 'x'), 10, Padding::pkcs7, PlistFormat::binary);
  // CBC without padding needs whole blocks, hence 32 bytes, exactly two. The declared 20 is then
  // the only sign that the last 12 do not belong to the file.
  one("unpadded", 2, std::string(32, 'y'), 20, Padding::none, PlistFormat::binary);
}

// sms.db of three generations from the message generator: a one-to-one and a group chat, with a
// reaction, an edited and an unsent message and an app message among them (no write-ahead log:
// the target stores the one file).
void sms_db() {
  using namespace vlm::fixtures;
  for (const auto& [name, generation] :
       {std::pair{"ios10", SmsGeneration::ios10}, std::pair{"ios14", SmsGeneration::ios14},
        std::pair{"ios18", SmsGeneration::ios18}}) {
    // Made anew for each generation; the chats and messages are the same in all three, so the
    // databases differ only by what the generator does with the generation.
    SmsDbDescription description;
    description.generation = generation;
    description.chats = {
        {.id = 1, .participants = {"+15550100"}},
        {.id = 2, .style = group_chat_style, .display_name = "Trip", .participants = {"+15550100", "ann@example.com"}}};
    // The reaction below names this message by its guid, so the two strings have to be changed
    // together.
    SmsMessage hello{.id = 1,
                     .guid = "11111111-2222-3333-4444-555555555555",
                     .text = "Hello",
                     .handle = "+15550100",
                     .date = 700'000'000,
                     .chats = {1}};
    SmsMessage reply{.id = 2, .text = "Hi back", .is_from_me = true, .date = 700'000'060, .chats = {1}};
    // Tied to the first message twice: by the guid after the p:0/ prefix and by the quoted text.
    SmsMessage liked{.id = 3,
                     .text = "Loved \u201cHello\u201d",
                     .handle = "+15550100",
                     .date = 700'000'120,
                     .chats = {1},
                     .associated_type = 2000,
                     .associated_guid = "p:0/11111111-2222-3333-4444-555555555555"};
    // The text equals the later version in the summary, and the edit is dated after the message
    // itself.
    SmsMessage edited{.id = 4,
                      .text = "after",
                      .is_from_me = true,
                      .date = 700'000'180,
                      .chats = {2},
                      .summary_info = edited_summary("before", "after"),
                      .date_edited = 700'000'200};
    // Has no text. The summary speaks of one part and lists part 0, so nothing of the message
    // remains.
    SmsMessage unsent{.id = 5,
                      .is_from_me = true,
                      .date = 700'000'240,
                      .chats = {2},
                      .summary_info = unsent_summary(1, {0}),
                      .date_retracted = 700'000'250};
    // The text is the single object replacement character, which marks the place of something that
    // is not text.
    SmsMessage app{.id = 6, .text = "\ufffc", .handle = "ann@example.com", .date = 700'000'300, .chats = {2}};
    app.balloon_bundle_id = "com.apple.messages.MSMessageExtensionBalloonPlugin:0000000000:com.example.app";
    description.messages = {hello, reply, liked, edited, unsent, app};
    auto files = build_sms_db(description);
    // Failure here ends the program with status 1 and a message, not with an exception as in the
    // ZIP seeds.
    if (!files) {
      std::fprintf(stderr, "sms.db: %s\n", files.error().c_str());
      std::exit(1);
    }
    seed("sms_db", name, text_of(files->database));
  }
}

// Small bundles of the project's ZIP writer: a record alone, with the user's groups, and with a
// stored file in its shard folder.
void bundle_import() {
  vlm::archive::ArchiveInfo info;
  info.id = "00008030-001A2B3C4D5E6F70@2024-05-01_100000";
  info.udid = "00008030-001A2B3C4D5E6F70";
  info.timestamp = "2024-05-01_100000";
  info.created_ms = 1714557600000;
  info.message_count = 0;
  info.file_count = 1;
  // The same record goes into all three bundles, so they differ only in the entries beside it.
  const std::string record = vlm::archive::to_pretty_json(info);
  const std::string groups =
      vlm::groups::encode_groups_file({{vlm::groups::Group{.id = "g1", .name = "Trip"}}}).value();
  // Each call builds its bundle under the same temporary name and removes it at the end, so the
  // calls must follow one another.
  const auto one = [](const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    const fs::path zip = fs::temp_directory_path() / "vlm-fuzz-seed-bundle.zip";
    auto writer = vlm::util::ZipWriter::create(zip);
    if (!writer) throw std::runtime_error(writer.error());
    for (const auto& [entry, bytes] : entries) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
      if (auto added = writer->add_bytes(entry, {data, bytes.size()}, 0); !added) {
        throw std::runtime_error(added.error());
      }
    }
    if (auto done = writer->finish(); !done) throw std::runtime_error(done.error());
    std::ifstream in(zip, std::ios::binary);
    seed("bundle_import", name, std::string(std::istreambuf_iterator<char>(in), {}));
    fs::remove(zip);
  };
  one("record-only", {{"archive.json", record}});
  // Manifest.db here is just the first words of a SQLite file, 15 bytes, and cannot be opened as a
  // database.
  one("with-groups", {{"archive.json", record}, {"groups.json", groups}, {"Manifest.db", "SQLite format 3"}});
  // The folder is named by the first two characters of the file's own name.
  one("stored-file", {{"archive.json", record}, {"3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28", "x"}});
}

// The address book generator's AddressBook.sqlitedb: labelled phones and e-mail addresses, a
// postal address, and a card named by its company alone.
void contact_card() {
  using namespace vlm::fixtures;
  AddressBookDescription description;
  // The values are left as a person might type them: a number with brackets and dashes, one
  // without a country prefix, an address with capitals, and state and country codes in lower case.
  description.people = {
      {.id = 1,
       .first = "Ann",
       .last = "Lee",
       .note = "caf\xC3\xA9",
       .values = {phone("+1 (555) 010-0100"), email("Ann@Example.com", work_label),
                  postal_address({{AddressKey::street, "1 Main St"},
                                  {AddressKey::city, "Springfield"},
                                  {AddressKey::state, "il"},
                                  {AddressKey::country_code, "us"}})}},
      {.id = 2, .organization = "Acme \xF0\x9F\x9A\x80", .values = {phone("07700 900123", "_$!<Other>!$_")}}};
  auto files = build_address_book(description);
  if (!files) {
    std::fprintf(stderr, "AddressBook.sqlitedb: %s\n", files.error().c_str());
    std::exit(1);
  }
  seed("contact_card", "two-people", text_of(files->database));
}

// settings.json as the application writes it, and as an older one with the single folder; the
// cache of offline locations with an archive and a known backup each.
void settings_index() {
  vlm::archive::Settings settings;
  settings.locations = {"/media/user/Drive A", "/home/user/Velmarinth caf\xC3\xA9"};
  // Taken from the list rather than typed again, so the default and the device's own folder are
  // always among the locations.
  settings.default_location = settings.locations[1];
  settings.device_locations = {{"00008030-001A2B3C4D5E6F70", settings.locations[0]}};
  settings.ai_engine = vlm::archive::AiEngineCfg{
      .kind = "local", .provider = "ollama", .base_url = "http://127.0.0.1:11434", .model = "llama3.2:3b"};
  seed("settings_index", "settings", vlm::archive::encode_settings(settings).value());
  // Here the list of locations is present but empty, and storage_dir alone names a folder.
  seed("settings_index", "settings-older", R"({"storage_dir": "/media/user/Old", "locations": []})");

  vlm::archive::ArchiveInfo info = sample_archive_info();
  info.conversation_count.reset();
  info.encrypted = false;
  info.location = settings.locations[0];
  info.device_name = "Phone";
  // The suffix is the last part of the location's path, so it has to follow a change of the first
  // location.
  info.copy_id = info.id + "@Drive A";
  // Has the archive's udid, so both describe one device. Its last backup lies 600000 milliseconds,
  // ten minutes, before the archive was made.
  vlm::archive::KnownBackup backup{.udid = info.udid,
                                   .device_name = "Phone",
                                   .product_type = "iPhone12,1",
                                   .product_version = "17.5",
                                   .last_backup_date_ms = 1714557000000,
                                   .encrypted = true};
  vlm::archive::Index index;
  index.locations[settings.locations[0]] = {.archives = {info}, .devices = {backup}};
  // The second location is listed with neither archives nor devices.
  index.locations[settings.locations[1]] = {};
  seed("settings_index", "index", vlm::archive::encode_archive_index(index));
}

// The markers of the real pictures of tests/messages/pictures (see its README): the camera photo's
// APP1 under several orientations and the wide-gamut photo's ICC profile, reassembled from its
// APP2 pieces, each behind the target's size, flags and length bytes.
std::string read_whole(const fs::path& path) {
  // A file that cannot be opened gives an empty string, not an error; markers_of then finds no
  // segment and throws with the path.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// exif keeps its six-byte signature, as the target expects it; icc is the bare profile without the
// headers of its pieces. One of the two may be empty, but markers_of never returns both empty.
struct JpegMarkers {
  std::string exif;
  std::string icc;
};

// Walks the JPEG's segments from one marker to the next by their lengths, without decoding any
// picture data.
JpegMarkers markers_of(const fs::path& path) {
  const std::string jpeg = read_whole(path);
  JpegMarkers found;
  // Skips the two-byte start-of-image marker, which has no length field.
  std::size_t at = 2;
  // Four bytes are the marker and its length. The walk also ends where no 0xFF stands, since that
  // is not the start of a segment.
  while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    // Start of scan: compressed data follows, which cannot be stepped over by a length.
    if (marker == 0xDA) break;
    // Big-endian, and it counts its own two bytes but not the marker. With a length of 16 the
    // content is 14 bytes and the next marker lies 18 bytes on.
    const std::size_t length = static_cast<unsigned char>(jpeg[at + 2]) << 8 | static_cast<unsigned char>(jpeg[at + 3]);
    const std::string content = jpeg.substr(at + 4, length - 2);
    // APP1 also carries other metadata, such as XMP, so the signature decides. The explicit 6
    // keeps its two zero bytes in the comparison.
    if (marker == 0xE1 && content.starts_with(std::string_view("Exif\0\0", 6))) found.exif = content;
    // "ICC_PROFILE\0", the piece's number and the count, then the piece; the pieces come in order.
    if (marker == 0xE2 && content.starts_with(std::string_view("ICC_PROFILE\0", 12))) found.icc += content.substr(14);
    at += 2 + length;
  }
  if (found.exif.empty() && found.icc.empty()) throw std::runtime_error("no markers in " + path.string());
  return found;
}

void picture_pixels() {
  const fs::path pictures = VLM_PICTURES;
  // The length goes high byte first, as the target reads it. It fits in two bytes because an APP1
  // segment's content is at most 65533 bytes. The target turns the size bytes into 1 plus the
  // remainder by 8, so 5 and 3 give a picture of 6 by 4.
  const auto framed = [](char width, char height, char flags, const std::string& exif, const std::string& icc) {
    return std::string{width, height, flags, static_cast<char>(exif.size() >> 8), static_cast<char>(exif.size())} +
           exif + icc;
  };
  for (const int tag : {0, 3, 6, 8}) {
    const auto markers = markers_of(pictures / ("Landscape_" + std::to_string(tag) + ".jpg"));
    // Flags 0x4a: bit 0 is clear, so three channels, and the reduction asked for is 3 by 3,
    // smaller than the 6 by 4 picture whichever way it is turned.
    seed("picture_pixels", "exif-" + std::to_string(tag), framed(5, 3, static_cast<char>(0x4a), markers.exif, ""));
  }
  const auto p3 = markers_of(pictures / "P3-sRGB-red.jpg");
  // With an empty EXIF part the length is 0 and all the rest is the profile. Flags 0x25 give four
  // channels with varying alpha, and a 5 by 5 picture reduced to 2 by 2.
  seed("picture_pixels", "icc-p3", framed(4, 4, static_cast<char>(0x25), "", p3.icc));
  const auto turned = markers_of(pictures / "Landscape_5.jpg");
  // The picture is 8 by 3 and the flags ask for 2 by 4. That reduces it only if the orientation
  // swaps the sides to 3 by 8; unturned, a height of 4 is not below 3 and the picture stays as it
  // is.
  seed("picture_pixels", "exif-5-icc-p3", framed(7, 2, static_cast<char>(0x66), turned.exif, p3.icc));
}

// Responses in the wire forms of the loopback stand-ins (tests/stand-ins): a Content-Length body,
// a chunked one, a redirect, and a 100 Continue before the answer, each behind the flags byte.
void http_response() {
  // The body is exactly the 15 bytes that Content-Length states; the two have to be changed
  // together.
  seed("http_response", "length",
       prefixed('\x23',
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
                "Connection: close\r\n\r\n{\"version\":\"1\"}"));
  seed("http_response", "chunked",
       prefixed('\x3f',
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
                "Connection: close\r\n\r\n"
                "1c\r\ndata: {\"type\":\"ping\"}\r\n\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: done\r\n\r\n"));
  // The Location is relative, so it has meaning only against the address of the request.
  seed("http_response", "redirect",
       prefixed('\x81',
                "HTTP/1.1 302 Found\r\nLocation: ../other/page?q=1\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n"));
  // The interim answer has no body and ends at its blank line; the 404 after it is the real
  // answer, with a body of 9 bytes. X-Folded continues on a second line that begins with blanks.
  seed("http_response", "continue",
       prefixed('\x12',
                "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n"
                "X-Folded: a\r\n  b\r\nConnection: close\r\n\r\nnot found"));
}

}  // namespace

// Each function writes the corpus folder of its own name and uses nothing another one leaves, so
// their order is free; only root has to be set first. Status 2 means wrong arguments.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vlm_fuzz_seeds CORPUS-FOLDER\n");
    return 2;
  }
  root = argv[1];
  typedstream();
  plist_keybag();
  mbdb();
  bundle_names();
  model_reply();
  archive_json();
  checksums_json();
  link_html();
  link_url();
  timestamp_reply();
  update_release();
  range_header();
  text();
  app_payload();
  groups_summaries();
  encrypted_file();
  sms_db();
  bundle_import();
  contact_card();
  settings_index();
  picture_pixels();
  http_response();
  return 0;
}
