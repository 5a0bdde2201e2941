// The verified export in process: the package of a generated backup
// holding the edge cases (checked against a reviewed golden pair), the time-stamp replies an
// authority may send, and the failures that must leave nothing behind.

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "export_test_support.hpp"
#include "fixtures/message_summary.hpp"
#include "messages_test_support.hpp"
#include "platform/process.hpp"
#include "stand-ins/loopback_server.hpp"
#include "support/headless_host.hpp"
#include "support/small_volume.hpp"
#include "tsa_stand_in.hpp"
#include "util/sha256.hpp"
#include "verified_export/verified_documents.hpp"
#include "verified_export/verified_export.hpp"
#include "verified_export/verified_finish.hpp"

namespace vlm::exporting {
namespace {

namespace fs = std::filesystem;
using messages::testing::Sandbox;
using messages::testing::udid;
using vlm::exporting::testing::zip_entries;
using vlm::testing::LoopbackServer;
using vlm::testing::StandInResponse;

// --- packages ---

std::array<std::uint8_t, 32> build_digest(const std::string& bytes) {
  // Turns the 64 hex digits into 32 raw bytes: i = 0 reads digits 0 and 1, i = 31 reads digits 62
  // and 63.
  const std::string hex = util::sha256_hex(bytes);
  std::array<std::uint8_t, 32> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return raw;
}

// An absent entry and an empty one both give an empty string, so has_entry() is the one to ask
// whether a name is in the package.
std::string entry(const std::vector<std::pair<std::string, std::string>>& entries, std::string_view name) {
  for (const auto& [path, data] : entries) {
    if (path == name) return data;
  }
  return {};
}

bool has_entry(const std::vector<std::pair<std::string, std::string>>& entries, std::string_view name) {
  return std::ranges::any_of(entries, [&](const auto& e) { return e.first == name; });
}

// Overwrites read.pdf in scratch on each call. When pdftotext fails the text is empty, which makes
// a check for a present line fail.
std::string pdf_text(const std::string& pdf, const fs::path& scratch) {
  const fs::path file = scratch / "read.pdf";
  testing::write_file(file, pdf);
  return testing::run_tool({"pdftotext", "-layout", file.string(), "-"}).value_or("");
}

// The search moves on by one character, so overlapping matches count: aa occurs twice in aaa.
std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// GoogleTest builds a new fixture for each test, so the sandbox, the app handle and the output
// folder are not shared between tests. A test writes a backup into the sandbox, builds or exports
// through app.handle, and then looks at the package, at out or at staged() for what was left.
class VerifiedExport : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(out); }

  // A backup exercising the document rules: undated and −1 ms messages, every flag, one file
  // attached three times with another between, a folder in place of a file, a missing file, and
  // an Info.plist without the device name and product type.
  fs::path write_edge_backup() {
    fixtures::SmsDbDescription sms;
    sms.generation = fixtures::SmsGeneration::ios18;
    sms.chats = {{1, "", fixtures::one_to_one_chat_style, std::nullopt, "iMessage", {"+15551230001"}},
                 {2, "", fixtures::group_chat_style, std::string("Team"), "iMessage", {"+15551230001", "bob@x.org"}}};
    // 0x5A is the letter Z, so the digest can be recomputed from a string of 3000 Z; 3000 / 1024 =
    // 2.9 is shown as 2 KB.
    const fixtures::Bytes photo(3000, 0x5A);
    const fixtures::Bytes other(100, 0x11);
    // All attachments share one folder, so the same name means the same stored file. Without bytes
    // the message refers to a path but adds no file to the backup.
    const auto attach = [](std::string name, std::optional<std::string> mime, std::optional<fixtures::Bytes> bytes) {
      return fixtures::SmsAttachment{"~/Library/SMS/Attachments/aa/01/" + name, std::move(mime), std::move(bytes)};
    };
    const auto message = [](std::int64_t id, std::int64_t chat, std::optional<std::string> text, bool from_me) {
      fixtures::SmsMessage m;
      m.id = id;
      m.text = std::move(text);
      m.is_from_me = from_me;
      m.handle = "+15551230001";
      // Seconds counted from 2001-01-01, one minute apart per id: 700,000,000 is
      // 2023-03-08T20:26:40Z, so message 1 is at 20:27:40.
      m.date = 700'000'000 + id * 60;
      m.chats = {chat};
      return m;
    };
    auto m1 = message(1, 1, "first", false);
    m1.attachments = {attach("IMG_0001.JPG", "image/jpeg", photo)};
    auto m2 = message(2, 1, std::nullopt, true);
    m2.attachments = {attach("note.TXT", std::nullopt, other)};
    // The photo's file is stored once, with the first message that attaches it.
    auto m3 = message(3, 1, "again", false);
    m3.attachments = {attach("IMG_0001.JPG", "image/jpeg", std::nullopt),
                      attach("gone.png", "image/png", std::nullopt)};
    auto m4 = message(4, 1, "edited", false);
    m4.summary_info = fixtures::edited_summary("edit", "edited");
    m4.date_edited = m4.date + 30;
    auto m5 = message(5, 1, "undated and deleted", false);
    // A stored date of 0 means undated, which the transcript writes as unknown time; the
    // recoverable chat marks the message as deleted on the device.
    m5.stored_date = 0;
    m5.recoverable_chats = {1};
    auto m9 = message(9, 1, std::nullopt, true);  // edited, then retracted
    m9.summary_info = fixtures::unsent_summary(1, {0});
    m9.date_edited = m9.date + 30;
    auto m6 = message(6, 1, "just before 1970", false);
    // Nanoseconds from 2001-01-01: -978,307,200,000 ms is 1970-01-01T00:00Z, and one more step
    // back is 1969-12-31T23:59:59.999Z.
    m6.stored_date = (-978'307'200'000LL - 1) * 1'000'000;
    auto m7 = message(7, 1, "third time", true);
    // folder.bin needs bytes here so that a stored file exists that can be swapped for a folder
    // below.
    m7.attachments = {attach("IMG_0001.JPG", "image/jpeg", std::nullopt), attach("folder.bin", std::nullopt, other)};
    auto m8 = message(8, 2, "in the group", false);
    m8.handle = "bob@x.org";
    sms.messages = {m1, m2, m3, m4, m5, m6, m7, m8, m9};

    auto builder = messages::testing::phone_builder();
    if (auto added = fixtures::add_messages(builder, sms); !added) throw std::runtime_error(added.error());
    const fs::path dir = messages::testing::write_live_backup(sandbox, builder);
    // folder.bin's stored file becomes a folder.
    const auto stored = fixtures::attachment_relative_path("~/Library/SMS/Attachments/aa/01/folder.bin");
    const auto opened = messages::testing::open_phone_backup(dir);
    const auto file = backup::find_attachment_file(opened, "~/Library/SMS/Attachments/aa/01/folder.bin");
    if (!stored || !file) throw std::runtime_error("folder.bin is not in the backup");
    // Something still exists at that path, so the export has to notice that it is not a regular
    // file, not merely that it is absent.
    fs::remove(*file);
    fs::create_directory(*file);
    // Info.plist without the device name and product type.
    if (!testing::run_tool({"python3", "-c",
                            "import plistlib,sys\np=sys.argv[1]\nd=plistlib.load(open(p,'rb'))\n"
                            "d.pop('Device Name');d.pop('Product Type')\nplistlib.dump(d,open(p,'wb'))",
                            (dir / "Info.plist").string()})) {
      throw std::runtime_error("cannot edit Info.plist");
    }
    return dir;
  }

  // The default URL points at a local port where the tests start no server, for tests that do not
  // look at the time stamp. now_ms is captured by value, since the options outlive this call; the
  // fixed clock makes dates and staging names predictable.
  VerifiedExportOptions options_at(std::int64_t now_ms, std::string url = "http://127.0.0.1:9/tsr") {
    VerifiedExportOptions options;
    options.authority.url = std::move(url);
    options.authority.time_limit = std::chrono::milliseconds(2000);
    options.package.now_ms = [now_ms] { return now_ms; };
    return options;
  }

  // Staging folders (or anything in them) left in the temporary folder.
  std::vector<std::string> staged() const {
    std::vector<std::string> left;
    if (!fs::exists(sandbox.temp_dir())) return left;
    for (auto& path : messages::testing::files_below(sandbox.temp_dir())) {
      if (path.find("vlm-vexport-") != std::string::npos) left.push_back(path);
    }
    return left;
  }

  // out is computed from sandbox.root(), so sandbox has to stay declared before it.
  Sandbox sandbox;
  vlm::testing::HeadlessApp app = vlm::testing::HeadlessApp::create();
  const fs::path out = sandbox.root() / "out";
};

// 2023-11-14T22:13:20Z
constexpr std::int64_t fixed_now_ms = 1'700'000'000'000;

std::string golden(std::string_view name) { return testing::read_text(fs::path(VLM_GOLDEN_DIR) / std::string(name)); }

// Stops at the staged package, before a time stamp or ZIP is made, and compares its JSON documents
// byte for byte. The clock is fixed because the time of the export is part of what the package
// reports. The transcript is a PDF, so it is checked through its extracted text instead.
TEST_F(VerifiedExport, EdgeCaseBackupGivesTheGoldenDocuments) {
  write_edge_backup();
  PackageOptions options;
  options.now_ms = [] { return fixed_now_ms; };
  // Without a chat id the whole backup is exported, and the label then has no effect: the
  // Conversation row below reads 2 conversations.
  auto package = build_verified_package(app.handle, udid, std::nullopt, std::string("ignored"), options);
  ASSERT_TRUE(package) << package.error();
  const fs::path staging = package->staging_dir;
  EXPECT_EQ(staging.parent_path().parent_path(), sandbox.temp_dir());
  // Only the start is compared, because a taken name gets a suffix.
  EXPECT_TRUE(staging.filename().string().starts_with(fmt::format("vlm-vexport-{}-{}", ::getpid(), fixed_now_ms)));
  // One copy of the thrice-attached photo, the note between; the folder and the missing file none.
  EXPECT_EQ(messages::testing::files_below(staging),
            (std::vector<std::string>{"attachments", "attachments/0001.jpg", "attachments/0002.txt",
                                      "conversation.json", "manifest.json", "transcript.pdf"}));
  const std::string conversation = testing::read_text(staging / "conversation.json");
  const std::string manifest = testing::read_text(staging / "manifest.json");
  // VLM_WRITE_GOLDEN=1 rewrites the pair after a deliberate change; review the diff before committing.
  if (std::getenv("VLM_WRITE_GOLDEN") != nullptr) {
    // In such a run the comparisons below read back what was just written, so they pass whatever
    // the documents hold.
    testing::write_file(fs::path(VLM_GOLDEN_DIR) / "edge-conversation.json", conversation);
    testing::write_file(fs::path(VLM_GOLDEN_DIR) / "edge-manifest.json", manifest);
  }
  EXPECT_EQ(conversation, golden("edge-conversation.json"));
  EXPECT_EQ(manifest, golden("edge-manifest.json"));
  EXPECT_EQ(package->manifest_sha256, util::sha256_hex(manifest));
  EXPECT_EQ(package->message_count, 9U);
  EXPECT_EQ(package->conversation_count, 2U);
  using Rows = std::vector<std::pair<std::string, std::string>>;
  // Info.plist gives no device name, so the identifier takes its place. The range starts with the
  // message 1 ms before 1970 and ends on 2023-03-08; the undated message takes no part in it.
  EXPECT_EQ(package->certificate_rows, (Rows{{"Device", std::string(udid)},
                                             {"Conversation", "2 conversations"},
                                             {"Source", "live backup"},
                                             {"Messages", "9"},
                                             {"Date range", "1969-12-31 - 2023-03-08"},
                                             {"Exported", "2023-11-14T22:13:20Z"}}));

  // The transcript's lines for the shared copy, the flags and the missing dates.
  const std::string transcript = pdf_text(testing::read_text(staging / "transcript.pdf"), sandbox.root());
  // Messages 1, 3 and 7 name the same copy, hence three lines, each with the first 12 digits of
  // the digest.
  EXPECT_EQ(count(transcript, "[attachment] 0001.jpg (image/jpeg, 2 KB) - sha256:" +
                                  util::sha256_hex(std::string(3000, 'Z')).substr(0, 12)),
            3U);
  EXPECT_NE(transcript.find("[attachment] 0002.txt (1 KB) - sha256:"), std::string::npos);
  // The two lines are long enough to wrap, so only their parts are looked for.
  EXPECT_NE(transcript.find("aa/01/gone.png - not included (not in backup)"), std::string::npos);
  EXPECT_NE(transcript.find("aa/01/folder.bin"), std::string::npos);
  EXPECT_EQ(count(transcript, "not included"), 2U);
  EXPECT_NE(transcript.find("(edited)"), std::string::npos);
  EXPECT_NE(transcript.find("(deleted on device)"), std::string::npos);
  EXPECT_NE(transcript.find("(removed by sender)"), std::string::npos);
  // Message 9 carries an edit date as well, but a fully retracted message shows only the removal.
  EXPECT_EQ(transcript.find("removed by sender; edited"), std::string::npos);
  EXPECT_NE(transcript.find("[unknown time] +15551230001:"), std::string::npos);
  // The time has to be rounded down: cutting -1 ms towards zero would give 1970-01-01 00:00.
  EXPECT_NE(transcript.find("[1969-12-31 23:59] +15551230001:"), std::string::npos);
  EXPECT_NE(transcript.find("=== Team ==="), std::string::npos);
  std::error_code ignored;
  // Building a package leaves its staging folder to the caller. The error code keeps a failed
  // removal from throwing.
  fs::remove_all(staging, ignored);
}

// The transcript writes each event and app message as the page does, and says which message waits
// to be sent and which lost a part; an event carrying a summary is never "removed by sender".
TEST_F(VerifiedExport, TranscriptWritesEventsAndAppsAsThePageDoes) {
  fixtures::SmsDbDescription sms;
  sms.generation = fixtures::SmsGeneration::ios18;
  sms.chats = {{1, "", fixtures::group_chat_style, std::string("Team"), "iMessage", {"+15551230001", "bob@x.org"}}};
  // Without a sender the message is the user's own. Each one starts with a plain summary, so the
  // events below have a summary but no text, which must not be taken for a message removed by its
  // sender.
  const auto message = [](std::int64_t id, std::optional<std::string> text, std::optional<std::string> from) {
    fixtures::SmsMessage m;
    m.id = id;
    m.text = std::move(text);
    m.is_from_me = !from;
    m.handle = from.value_or("+15551230001");
    m.date = 700'000'000 + id * 60;
    m.chats = {1};
    m.summary_info = fixtures::plain_summary();
    return m;
  };
  // An event has no text of its own; item type 2 and the new title give the line that names the
  // conversation, and type 4 the one on location sharing.
  auto renamed = message(1, std::nullopt, "+15551230001");
  renamed.item_type = 2;
  renamed.group_title = "Lisbon";
  auto sharing = message(2, std::nullopt, std::nullopt);
  sharing.item_type = 4;
  // The text is only the object replacement character, so the words Chess: Your move have to come
  // from the payload's an and ldtext values.
  auto chess = message(3, "\ufffc", "bob@x.org");
  chess.balloon_bundle_id =
      "com.apple.messages.MSMessageExtensionBalloonPlugin:0000000000:com.example.Chess.MessagesExtension";
  chess.payload_data = messages::testing::bytes_of(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>an</key><string>Chess</string>"
      "<key>ldtext</key><string>Your move</string></dict></plist>");
  auto partial = message(4, "what remains", std::nullopt);
  // Two parts of which only index 1 is unsent, so the message keeps its text and is marked as part
  // unsent; with one part and index 0, as in the edge backup, it counts as removed.
  partial.summary_info = fixtures::unsent_summary(2, {1});
  partial.date_edited = partial.date + 10;
  auto later = message(5, "see you there", std::nullopt);
  later.schedule_type = 2;
  later.is_sent = false;
  sms.messages = {renamed, sharing, chess, partial, later};
  auto builder = messages::testing::phone_builder();
  if (auto added = fixtures::add_messages(builder, sms); !added) FAIL() << added.error();
  messages::testing::write_live_backup(sandbox, builder);

  PackageOptions options;
  options.now_ms = [] { return fixed_now_ms; };
  auto package = build_verified_package(app.handle, udid, std::int64_t{1}, std::string("Team"), options);
  ASSERT_TRUE(package) << package.error();
  const std::string transcript = pdf_text(testing::read_text(package->staging_dir / "transcript.pdf"), sandbox.root());
  // Short fragments are searched one by one, so a line wrapped by the PDF layout between them does
  // not break the check.
  for (const char* line :
       {"+15551230001 named the conversation", "Lisbon", "You started sharing location", "Chess: Your move",
        "what remains", "(part unsent)", "see you there", "(scheduled, not sent yet)"}) {
    EXPECT_NE(transcript.find(line), std::string::npos) << line << "\n" << transcript;
  }
  EXPECT_EQ(transcript.find("removed by sender"), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find("(edited)"), std::string::npos) << transcript;
  std::error_code ignored;
  fs::remove_all(package->staging_dir, ignored);
}

// Two archives copied from the same live backup differ in their stamp and in checksums.json, which
// only the first one has. The manifest and the certificate must both reflect that.
TEST_F(VerifiedExport, ArchivesWithAndWithoutTheirBaseline) {
  const fs::path live = messages::testing::write_phone_backup(sandbox, fixtures::SmsGeneration::ios18);
  for (const std::string stamp : {"2024-05-01_120000", "2024-06-01_120000"}) {
    const fs::path archive = sandbox.archive_dir(udid, stamp);
    fs::create_directories(archive.parent_path());
    fs::copy(live, archive, fs::copy_options::recursive);
  }
  testing::write_file(sandbox.archive_dir(udid, "2024-05-01_120000") / "checksums.json", "{\"files\": {}}");
  // An archive is addressed by the device identifier, an @ and its stamp.
  const std::string with = std::string(udid) + "@2024-05-01_120000";
  const std::string without = std::string(udid) + "@2024-06-01_120000";

  for (const auto& [id, baseline] : {std::pair{with, true}, std::pair{without, false}}) {
    const fs::path dest = out / (baseline ? "with.zip" : "without.zip");
    auto result =
        create_verified_export(app.handle, id, std::nullopt, std::nullopt, dest.string(), options_at(fixed_now_ms));
    ASSERT_TRUE(result) << result.error();
    const auto entries = zip_entries(dest);
    const auto manifest = util::parse_json(entry(entries, "manifest.json"));
    ASSERT_TRUE(manifest);
    EXPECT_EQ((*manifest)["source"]["backup_kind"], "archive");
    EXPECT_EQ((*manifest)["source"]["archive_id"], id);
    EXPECT_EQ((*manifest)["source"]["device_name"], "Test iPhone");
    EXPECT_EQ((*manifest)["source_integrity"]["baseline_present"], baseline);
    if (baseline) {
      EXPECT_EQ((*manifest)["source_integrity"]["archive_checksums_sha256"], util::sha256_hex("{\"files\": {}}"));
    } else {
      EXPECT_TRUE((*manifest)["source_integrity"]["archive_checksums_sha256"].is_null());
    }
    const std::string certificate = pdf_text(entry(entries, "certificate.pdf"), sandbox.root());
    EXPECT_NE(certificate.find("Device: Test iPhone (iPhone14,2)"), std::string::npos);
    // Comparing the search result with the flag checks both cases: the wording is there with a
    // baseline and gone without one.
    EXPECT_EQ(certificate.find("(integrity baseline") != std::string::npos, baseline) << certificate;
  }
  EXPECT_TRUE(staged().empty());
}

// Runs one export per kind of authority reply. All of them must succeed, since a refused or late
// time stamp only leaves out manifest.json.tsr and changes the wording of the certificate and the
// guide; just the granted reply may set timestamped. The replies come from TsaStandIn or are
// canned, and the URL in each row selects one.
TEST_F(VerifiedExport, TimeStampOnlyFromAGrantedReplyForThisManifest) {
  messages::testing::write_phone_backup(sandbox, fixtures::SmsGeneration::ios18);
  testing::TsaStandIn authority(sandbox.root() / "tsa");
  LoopbackServer server;
  server.handle("/granted", [&](const vlm::testing::RecordedRequest& request) {
    return StandInResponse::body(authority.reply(request.body).value_or(""));
  });
  // The body is as good as the granted one, so the status code alone must turn it down.
  server.handle("/granted-500", [&](const vlm::testing::RecordedRequest& request) {
    return StandInResponse::body(authority.reply(request.body).value_or(""), 500, "Internal Server Error");
  });
  // The signature's last byte changed: still a well-formed reply for this manifest.
  server.handle("/broken-signature", [&](const vlm::testing::RecordedRequest& request) {
    std::string reply = authority.reply(request.body).value_or("");
    if (!reply.empty()) reply.back() = static_cast<char>(reply.back() ^ 0x01);
    return StandInResponse::body(reply);
  });
  server.serve("/rejection", StandInResponse::body(testing::rejection_reply()));
  // Made once up front, because it does not depend on the query received.
  server.serve("/other-data", StandInResponse::body(authority.reply_for_other_data()));
  // The length is given because the last byte is NUL and would be lost from a plain C string.
  server.serve("/seven", StandInResponse::body(std::string("\x30\x05\x30\x03\x02\x01\x00", 7)));
  server.serve("/not-der", StandInResponse::body("HTTP error page, long enough"));
  // Sends a first byte and then pauses 4000 ms, twice the limit of 2000 ms, so the limit has to
  // cover the whole reply and not just the connection.
  StandInResponse silent = StandInResponse::body("");
  silent.pieces = {"\x30", "\x82"};
  silent.gap = std::chrono::milliseconds(4000);
  server.serve("/silent", silent);
  const std::string closed_port = "http://127.0.0.1:1/tsr";

  struct Row {
    std::string what;
    std::string url;
    bool timestamped;
  };
  const std::vector<Row> rows = {
      {"granted", server.url("/granted"), true},
      {"a rejection", server.url("/rejection"), false},
      {"a token for other data", server.url("/other-data"), false},
      {"a token whose signature does not verify", server.url("/broken-signature"), false},
      {"7 bytes", server.url("/seven"), false},
      {"not DER", server.url("/not-der"), false},
      {"500 with a valid reply", server.url("/granted-500"), false},
      {"closed port", closed_port, false},
      {"silent past the limit", server.url("/silent"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path dest = out / (row.what + ".zip");
    auto options = options_at(fixed_now_ms, row.url);
    // Room for a granted reply on a loaded machine, well short of the silent reply's gap.
    options.authority.time_limit = std::chrono::milliseconds(2000);
    auto result = create_verified_export(app.handle, udid, std::nullopt, std::nullopt, dest.string(), options);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->timestamped, row.timestamped);
    const auto entries = zip_entries(dest);
    EXPECT_EQ(has_entry(entries, "manifest.json.tsr"), row.timestamped);
    if (row.timestamped) {
      const std::string tsr = entry(entries, "manifest.json.tsr");
      // Hashes the manifest as it came out of the ZIP, which ties the stored reply to the packaged
      // bytes and not just to what was sent for stamping.
      EXPECT_TRUE(timestamp_reply_grants(tsr, build_digest(entry(entries, "manifest.json"))));
    }
    const std::string certificate = pdf_text(entry(entries, "certificate.pdf"), sandbox.root());
    EXPECT_EQ(certificate.find("3. Check the time:") != std::string::npos, row.timestamped);
    EXPECT_NE(certificate.find("Compare to the digest above."), std::string::npos);
    EXPECT_EQ(certificate.find("attested by freeTSA") != std::string::npos, row.timestamped);
    const std::string guide = entry(entries, "VERIFY.txt");
    const std::string time_head = row.timestamped ? "Time - confirm when this existed" : "Time - no trusted timestamp";
    const auto head = guide.find(time_head);
    ASSERT_NE(head, std::string::npos);
    // The section ends at the first blank line. Newlines plus one gives its lines: 2 newlines make
    // the 3 expected with a time stamp.
    const auto section_end = guide.find("\n\n", head);
    EXPECT_EQ(count(guide.substr(head, section_end - head), "\n") + 1, row.timestamped ? 3U : 2U);
    EXPECT_TRUE(guide.ends_with("claim of legal admissibility or of the truth of the messages.\n"));
    EXPECT_NE(guide.find("  Expected: " + result->manifest_sha256 + "\n"), std::string::npos);
  }
  EXPECT_TRUE(staged().empty());
}

// First come exports that fail at different stages, then a package whose finishing fails twice.
// The earlier package at the destination has to survive with its content, and neither a staging
// folder nor a partial ZIP may remain after a failed export.
TEST_F(VerifiedExport, FailuresLeaveNothingBehind) {
  messages::testing::write_phone_backup(sandbox, fixtures::SmsGeneration::ios18);
  auto locked = messages::testing::phone_builder(messages::testing::Encryption::encrypted);
  locked.udid("00008101-000A1B2C3D4E5F60");
  ASSERT_TRUE(fixtures::add_messages(locked, messages::testing::phone_messages(fixtures::SmsGeneration::ios18)));
  ASSERT_TRUE(locked.write(sandbox.live_dir("00008101-000A1B2C3D4E5F60")));

  // Serves as the destination of failing exports, to show that an existing file is not touched by
  // them.
  const fs::path earlier = out / "earlier.zip";
  testing::write_file(earlier, "the earlier package");
  struct Row {
    std::string what;
    std::string id;
    std::optional<std::int64_t> chat_id;
    fs::path dest;
    std::string error;
  };
  // Each row makes something else fail: the lock, the choice of chat, the destination's folder and
  // the lookup of the backup.
  const std::vector<Row> rows = {
      {"locked", "00008101-000A1B2C3D4E5F60", std::nullopt, out / "locked.zip", "__VLM_ENCRYPTED_LOCKED__"},
      {"no such chat", std::string(udid), 999, earlier, "No matching conversation to export."},
      {"missing folder", std::string(udid), std::nullopt, out / "missing" / "x.zip",
       "No such file or directory (os error 2)"},
      {"unknown backup", "00000000-0000000000000000", std::nullopt, out / "u.zip", "That backup could not be found."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto result = create_verified_export(app.handle, row.id, row.chat_id, std::nullopt, row.dest.string(),
                                         options_at(fixed_now_ms));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.error);
    EXPECT_TRUE(staged().empty());
  }
  EXPECT_EQ(messages::testing::files_below(out), std::vector<std::string>{"earlier.zip"});
  EXPECT_EQ(testing::read_text(earlier), "the earlier package");

  // A staged entry that cannot be read fails the ZIP; the earlier file stays, no partial remains.
  auto package = build_verified_package(app.handle, udid, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(package) << package.error();
  // The link points to a name that does not exist, so opening it gives error 2; the failure comes
  // only when the staged files are read.
  fs::create_symlink(package->staging_dir / "attachments" / "gone", package->staging_dir / "attachments" / "0009");
  auto finished = finish_verified_package(*package, false, earlier, 1'700'000'000);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(messages::testing::files_below(out), std::vector<std::string>{"earlier.zip"});
  EXPECT_EQ(testing::read_text(earlier), "the earlier package");

  // A folder too small for the package says which folder is full and what the export needs.
  const vlm::testing::SmallVolume full(sandbox.root() / "full", 8192);
  ASSERT_TRUE(full.mounted()) << full.error();
  testing::write_file(full.path() / "earlier.zip", "the earlier package");
  // The same staged package is used again, so the dangling link has to go or it could fail the ZIP
  // before the lack of room does.
  fs::remove(package->staging_dir / "attachments" / "0009");
  auto no_room = finish_verified_package(*package, false, full.path() / "earlier.zip", 1'700'000'000);
  ASSERT_FALSE(no_room);
  // Only the start and end are fixed; the amounts between them depend on the package and the
  // volume.
  EXPECT_TRUE(no_room.error().starts_with(full.path().string() + " is full: the export needs about "))
      << no_room.error();
  EXPECT_TRUE(no_room.error().ends_with(" is free. Free up space or choose another folder, then try again."))
      << no_room.error();
  EXPECT_EQ(messages::testing::files_below(full.path()), std::vector<std::string>{"earlier.zip"});
  EXPECT_EQ(testing::read_text(full.path() / "earlier.zip"), "the earlier package");
  std::error_code ignored;
  // A failed finish keeps the staging folder, so the test removes it.
  fs::remove_all(package->staging_dir, ignored);
}

// Where the staging folder goes: below a temporary folder that does not exist yet, or beside a
// private folder name another user has taken; and the system's text alone when it cannot be made.
TEST_F(VerifiedExport, StagingFolderWhereverTheTemporaryFolderAllows) {
  messages::testing::write_phone_backup(sandbox, fixtures::SmsGeneration::ios18);
  // With XDG_RUNTIME_DIR set the staging folder might not follow TMPDIR, which the rows vary.
  const vlm::testing::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  const std::string private_name = "velmarinth-" + std::to_string(::getuid());
  testing::write_file(sandbox.root() / "a-file", "x");
  const fs::path taken = sandbox.root() / "shared-tmp";
  fs::create_directories(taken / private_name);
  // Giving a folder to another user needs privileges, so the test stops here without them.
  ASSERT_EQ(::chown((taken / private_name).c_str(), 65534, 65534), 0);
  struct Row {
    std::string what;
    fs::path tmpdir;
    std::optional<std::string> error;
  };
  // Only the last row fails: a-file is a regular file, so no folder can be made below it.
  const std::vector<Row> rows = {
      {"missing with its parents", sandbox.root() / "no" / "such" / "tmp", std::nullopt},
      {"its private name taken by another user", taken, std::nullopt},
      {"below a file", sandbox.root() / "a-file" / "tmp", "Not a directory (os error 20)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const vlm::testing::ScopedEnv tmpdir("TMPDIR", row.tmpdir.string());
    auto package = build_verified_package(app.handle, udid, std::nullopt, std::nullopt, {});
    if (row.error) {
      ASSERT_FALSE(package);
      EXPECT_EQ(package.error(), *row.error);
      continue;
    }
    ASSERT_TRUE(package) << package.error();
    // The folder between the two may have any name, which lets the second row pass although the
    // usual name is taken.
    EXPECT_EQ(package->staging_dir.parent_path().parent_path(), row.tmpdir);
    EXPECT_TRUE(fs::exists(package->staging_dir / "manifest.json"));
    fs::remove_all(package->staging_dir);
  }
  // The other user's folder must not have been used.
  EXPECT_TRUE(fs::is_empty(taken / private_name));
}

TEST_F(VerifiedExport, TwoExportsInOneMillisecondKeepApart) {
  messages::testing::write_phone_backup(sandbox, fixtures::SmsGeneration::ios18);
  // Both builds take their staging folder in the same millisecond and copy at the same time.
  std::vector<std::expected<VerifiedExportResult, std::string>> results(2, std::unexpected(std::string("not run")));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Each thread writes its own element of a vector that no longer grows, so no lock is needed; i
    // is copied because the loop changes it.
    threads.emplace_back([&, i] {
      // The shared clock makes both ask for the same staging name, so one of them has to get a
      // suffix when they overlap.
      results[i] = create_verified_export(app.handle, udid, std::nullopt, std::nullopt,
                                          (out / fmt::format("{}.zip", i)).string(), options_at(fixed_now_ms));
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error();
    const auto entries = zip_entries(out / fmt::format("{}.zip", i));
    const std::string manifest = entry(entries, "manifest.json");
    EXPECT_EQ(util::sha256_hex(manifest), results[i]->manifest_sha256);
    const auto parsed = util::parse_json(manifest);
    ASSERT_TRUE(parsed);
    // Hashing each packaged file against the manifest would reveal files mixed up between the two
    // staging folders.
    for (const auto& artifact : (*parsed)["artifacts"]) {
      EXPECT_EQ(util::sha256_hex(entry(entries, artifact["path"].get<std::string>())), artifact["sha256"]);
    }
  }
  // Backup and clock are the same, so the manifest must not depend on the destination or the
  // staging name.
  EXPECT_EQ(results[0]->manifest_sha256, results[1]->manifest_sha256);
  EXPECT_TRUE(staged().empty());
}

}  // namespace
}  // namespace vlm::exporting
