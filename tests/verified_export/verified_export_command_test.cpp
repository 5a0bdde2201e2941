// create_verified_export end to end: the real dispatcher in the vlm-invoke program on a generated
// backup, a loopback time-stamping authority signing with a CA made here, and the package checked
// only with outside tools: Python's zipfile, shasum, openssl ts -verify and pdftotext.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "export_test_support.hpp"
#include "messages_test_support.hpp"
#include "platform/process.hpp"
#include "stand-ins/loopback_server.hpp"
#include "support/invoke_session.hpp"
#include "tsa_stand_in.hpp"
#include "util/json.hpp"

namespace vlm::exporting {
namespace {

namespace fs = std::filesystem;
using messages::testing::Sandbox;
using messages::testing::udid;

// A second device, so that the encrypted and the plain backup sit side by side in one sandbox.
constexpr std::string_view encrypted_udid = "00008101-000A1B2C3D4E5F60";

// status stays -1 when the shell could not be run, and is otherwise 0 for success or 1 for a
// failure, not the tool's own exit code.
struct ShellRun {
  int status = -1;
  std::string out;
};

// The folder travels as $0, so its characters need no quoting, while the script is pasted in as
// shell text and must quote its own paths. The && keeps the command joined to it from starting in
// the wrong folder when cd fails.
ShellRun shell(const std::string& script, const fs::path& folder) {
  platform::ProcessOptions options;
  options.timeout = std::chrono::seconds(120);
  auto run = platform::run_process({"/bin/sh", "-c", "cd \"$0\" && " + script, folder.string()}, options);
  if (!run) return {};
  return ShellRun{run->success() ? 0 : 1, run->standard_output};
}

// One vlm-invoke session under TZ=America/New_York; one answer per request.
std::vector<Json> invoke(const fs::path& scratch, const std::vector<Json>& requests) {
  // New York is four or five hours behind UTC, so a local time written where UTC belongs shows up
  // when the package is checked.
  auto run = vlm::testing::invoke_lines(VLM_INVOKE, scratch, vlm::testing::request_lines(requests),
                                        {.environment = {{"TZ", "America/New_York"}}});
  // Throws instead of using ASSERT, which works only in functions returning void.
  if (!run || !run->exit.success()) throw std::runtime_error("vlm-invoke failed");
  if (!run->unreadable.empty()) throw std::runtime_error("not JSON: " + run->unreadable.front());
  return std::move(run->answers);
}

// A null chat_id asks for all conversations; otherwise it is the id of the one to export.
Json export_request(std::string_view id, Json chat_id, const fs::path& dest) {
  return Json{
      {"cmd", "create_verified_export"},
      {"args",
       Json{{"id", std::string(id)}, {"chatId", std::move(chat_id)}, {"label", nullptr}, {"dest", dest.string()}}}};
}

// Exports a plain backup, and an encrypted one before and after unlocking, all in one session,
// then takes the first package apart with outside tools. The later steps build on each other: the
// unpacked folder feeds the hash commands and openssl, and the manifest in it is altered only
// after its digest has been checked.
TEST(VerifiedExportCommand, PackageChecksOutWithStandardTools) {
  Sandbox sandbox;
  const fs::path live = messages::testing::write_phone_backup(sandbox, fixtures::SmsGeneration::ios18);
  auto encrypted = messages::testing::phone_builder(messages::testing::Encryption::encrypted);
  encrypted.udid(std::string(encrypted_udid));
  ASSERT_TRUE(fixtures::add_messages(encrypted, messages::testing::phone_messages(fixtures::SmsGeneration::ios18)));
  ASSERT_TRUE(encrypted.write(sandbox.live_dir(encrypted_udid)));
  // Declared before the server, whose handler refers to it, so the server is destroyed first.
  testing::TsaStandIn authority(sandbox.root() / "tsa");
  vlm::testing::LoopbackServer server;
  // A query that openssl refuses turns into a 500, so the export would come back without a time
  // stamp and the checks below would fail.
  server.handle("/tsr", [&](const vlm::testing::RecordedRequest& request) {
    auto reply = authority.reply(request.body);
    return reply ? vlm::testing::StandInResponse::body(*reply) : vlm::testing::StandInResponse::body("", 500, "Error");
  });
  // The URL holds the port of the running server, and must be in the environment before invoke()
  // starts the program.
  vlm::testing::ScopedEnv tsa("VELMARINTH_TSA_URL");
  ::setenv("VELMARINTH_TSA_URL", server.url("/tsr").c_str(), 1);

  const fs::path out = sandbox.root() / "out";
  fs::create_directories(out);
  const fs::path dest = out / "export.zip";
  // answers[i] belongs to request i. The second request comes before the unlock and the fourth
  // after it, and they share one session because the fourth depends on what the unlock leaves in
  // the running program.
  const auto answers =
      invoke(sandbox.root(),
             {export_request(udid, nullptr, dest), export_request(encrypted_udid, nullptr, out / "locked.zip"),
              Json{{"cmd", "unlock_backup"},
                   {"args", Json{{"udid", std::string(encrypted_udid)}, {"password", messages::testing::password}}}},
              export_request(encrypted_udid, messages::testing::ann_sms_chat, out / "unlocked.zip")});
  ASSERT_EQ(answers.size(), 4U);
  // Locked: the locked text, and nothing of it left; unlocked: one conversation, decrypted.
  EXPECT_EQ(answers[1], (Json{{"ok", false}, {"error", "__VLM_ENCRYPTED_LOCKED__"}}));
  ASSERT_TRUE(answers[2]["ok"].get<bool>()) << answers[2].dump();
  ASSERT_TRUE(answers[3]["ok"].get<bool>()) << answers[3].dump();
  EXPECT_EQ(answers[3]["value"]["conversation_count"], 1);
  EXPECT_TRUE(answers[3]["value"]["timestamped"].get<bool>());
  ASSERT_TRUE(answers[0]["ok"].get<bool>()) << answers[0].dump();
  const Json& result = answers[0]["value"];
  EXPECT_EQ(result["path"], dest.string());
  EXPECT_TRUE(result["timestamped"].get<bool>());
  EXPECT_GT(result["message_count"].get<std::uint64_t>(), 0U);
  const std::string manifest_sha256 = result["manifest_sha256"];

  // One POST of the 59-byte query with the two headers per export that got as far.
  const auto requests = server.requests();
  // Three exports were asked for, but the locked one fails before a time stamp is requested, which
  // leaves two.
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body.size(), 59U);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/timestamp-query");
  EXPECT_EQ(requests[0].header("Accept"), "application/timestamp-reply");

  // Nothing of the build is left: no staging folder, no partial file.
  for (const auto& left : messages::testing::files_below(sandbox.temp_dir())) {
    EXPECT_EQ(left.find("vlm-vexport-"), std::string::npos) << left;
  }
  // locked.zip must be absent: the failed export creates no file at its destination.
  EXPECT_EQ(messages::testing::files_below(out), (std::vector<std::string>{"export.zip", "unlocked.zip"}));

  const fs::path unpacked = sandbox.root() / "unpacked";
  // The script unpacks the package and reports on it as JSON on standard output; the commands
  // further down run on what it unpacked.
  const ShellRun checked = shell(
      "python3 \"" + std::string(VLM_VERIFY_PACKAGE) + "\" \"" + dest.string() + "\" \"" + unpacked.string() + "\"",
      sandbox.root());
  ASSERT_EQ(checked.status, 0) << checked.out;
  const Json report = *util::parse_json(checked.out);
  std::vector<std::string> names;
  for (const auto& entry : report["entries"]) {
    names.push_back(entry["name"]);
    EXPECT_EQ(entry["mode"], "0o644") << entry["name"];
    EXPECT_TRUE(entry["deflate"].get<bool>()) << entry["name"];
    // Each entry is compared with the first, so that checking entry 0 against the clock below
    // covers them all.
    EXPECT_EQ(entry["date_time"], report["entries"][0]["date_time"]) << entry["name"];
  }
  // Seven is the guide, at least one attachment and the five documents at the end; it also keeps
  // names[1] and end() - 5 in range.
  ASSERT_GE(names.size(), 7U);
  // The expected order is by bytes, where the capital V comes before the lower-case names.
  EXPECT_EQ(names.front(), "VERIFY.txt");
  EXPECT_TRUE(names[1].starts_with("attachments/0001"));
  const std::vector<std::string> tail(names.end() - 5, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"certificate.pdf", "conversation.json", "manifest.json",
                                            "manifest.json.tsr", "transcript.pdf"}));
  EXPECT_TRUE(report["mismatches"].empty()) << report["mismatches"].dump();
  EXPECT_TRUE(report["content_root_ok"].get<bool>());
  EXPECT_EQ(report["manifest_sha256"], manifest_sha256);

  // The one modification time is the UTC time of the export, though the program ran in New York.
  const auto utc_now = std::chrono::system_clock::now();
  const std::time_t now = std::chrono::system_clock::to_time_t(utc_now);
  std::tm fields{};
  ::gmtime_r(&now, &fields);
  const Json& stamp = report["entries"][0]["date_time"];
  // tm counts years from 1900 and months from 0.
  EXPECT_EQ(stamp[0], fields.tm_year + 1900);
  EXPECT_EQ(stamp[1], fields.tm_mon + 1);
  EXPECT_EQ(stamp[2], fields.tm_mday);
  // Compares minutes of the day and allows 2 for the time since the export; New York time would be
  // off by 240 or 300.
  EXPECT_NEAR(stamp[3].get<int>() * 60 + stamp[4].get<int>(), fields.tm_hour * 60 + fields.tm_min, 2);

  // VERIFY.txt's commands, run literally; its line 10 carries the digest.
  const std::string guide = testing::read_text(unpacked / "VERIFY.txt");
  // The guide is read by position: lines[4] hashes the content files, lines[8] hashes the manifest
  // and lines[9] gives the expected digest. A line added above them moves these indexes.
  std::vector<std::string> lines;
  std::istringstream split(guide);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 10U);
  EXPECT_EQ(lines[9], "  Expected: " + manifest_sha256);
  const ShellRun rehash = shell(lines[4], unpacked);
  ASSERT_EQ(rehash.status, 0);
  const std::string manifest_text = testing::read_text(unpacked / "manifest.json");
  std::istringstream digests(rehash.out);
  std::size_t checked_files = 0;
  // Reads pairs of digest and path split at white space, which fits as long as no packaged path
  // contains a space.
  for (std::string digest, path; digests >> digest >> path; ++checked_files) {
    EXPECT_NE(manifest_text.find("\"path\": \"" + path + "\""), std::string::npos) << path;
    EXPECT_NE(manifest_text.find("\"sha256\": \"" + digest + "\""), std::string::npos) << path;
  }
  EXPECT_EQ(checked_files, names.size() - 4);  // all but VERIFY.txt, the certificate, the manifest and its .tsr
  // The command prints the digest first, and SHA-256 takes 64 hex digits.
  EXPECT_EQ(shell(lines[8], unpacked).out.substr(0, 64), manifest_sha256);

  // The time stamp verifies against the CA, and not once one byte of the manifest changes.
  const std::string verify = "openssl ts -verify -data manifest.json -in manifest.json.tsr -CAfile \"" +
                             authority.ca_certificate().string() + "\"";
  EXPECT_EQ(shell(verify, unpacked).status, 0);
  std::string altered = manifest_text;
  // Flipping one bit keeps the length, so only the changed digest can make the verification fail.
  // The unpacked manifest is overwritten next, so checks that need the original have to come
  // earlier.
  altered[altered.size() / 2] ^= 0x01;
  testing::write_file(unpacked / "manifest.json", altered);
  EXPECT_NE(shell(verify, unpacked).status, 0);

  // The certificate prints the same digest and the time-stamped wording.
  const ShellRun certificate = shell("pdftotext -layout certificate.pdf -", unpacked);
  ASSERT_EQ(certificate.status, 0);
  EXPECT_NE(certificate.out.find(manifest_sha256), std::string::npos);
  EXPECT_NE(certificate.out.find("attested by freeTSA"), std::string::npos);
  EXPECT_NE(certificate.out.find("3. Check the time:"), std::string::npos);
}

// A message whose message_summary_info holds a dictionary key with U+0000 (a binary property list
// that libplist builds and then aborts on when the key is read) made every reader of that
// conversation abort the process. Through one vlm-invoke session: the conversation lists, exports
// and lists again, the message with its text and no edit or unsent mark that the summary would give.
TEST(VerifiedExportCommand, AMessageWhoseSummaryHoldsANulKeyIsListedAndExported) {
  Sandbox sandbox;
  auto messages = messages::testing::phone_messages(fixtures::SmsGeneration::ios18);
  fixtures::SmsMessage crafted;
  // The id by which the message is found in the answers.
  crafted.id = 401;
  crafted.text = "a summary with a NUL key";
  crafted.handle = std::string(messages::testing::ann);
  crafted.date = 900'000'000;
  crafted.chats = {messages::testing::ann_sms_chat};
  crafted.summary_info = fixtures::Bytes{
      0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd4, 0x01, 0x03, 0x05, 0x0e, 0x02, 0x04, 0x06, 0x0f, 0x53, 0x61,
      0x6d, 0x63, 0x10, 0x00, 0x53, 0x75, 0x73, 0x74, 0x09, 0x53, 0x6f, 0x74, 0x72, 0xd1, 0x07, 0x0c, 0x08, 0x0d, 0x67,
      0x30, 0xd2, 0x09, 0x0a, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x01, 0x51, 0x31, 0xd2, 0x09, 0x0a,
      0x0b, 0x0b, 0x52, 0x72, 0x70, 0xa2, 0x0b, 0x02, 0x08, 0x11, 0x15, 0x17, 0x1b, 0x1c, 0x20, 0x25, 0x27, 0x2c, 0x2f,
      0x32, 0x25, 0x36, 0x3b, 0x3e, 0x00, 0x00, 0x00, 0x3c, 0x3f, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x41};
  messages.messages.push_back(crafted);
  messages::testing::write_backup_of(sandbox, messages);
  testing::TsaStandIn authority(sandbox.root() / "tsa");
  vlm::testing::LoopbackServer server;
  server.handle("/tsr", [&](const vlm::testing::RecordedRequest& request) {
    auto reply = authority.reply(request.body);
    return reply ? vlm::testing::StandInResponse::body(*reply) : vlm::testing::StandInResponse::body("", 500, "Error");
  });
  vlm::testing::ScopedEnv tsa("VELMARINTH_TSA_URL");
  ::setenv("VELMARINTH_TSA_URL", server.url("/tsr").c_str(), 1);

  const Json list{{"cmd", "list_messages"},
                  {"args", Json{{"udid", std::string(udid)}, {"chatId", messages::testing::ann_sms_chat}}}};
  const fs::path dest = sandbox.root() / "export.zip";
  // The second listing shows that the session still answers after the export has read the same
  // message. Answers 0 and 2 are the listings, answer 1 is the export.
  const auto answers =
      invoke(sandbox.root(), {list, export_request(udid, messages::testing::ann_sms_chat, dest), list});
  ASSERT_EQ(answers.size(), 3U);
  for (const std::size_t listed : {0U, 2U}) {
    ASSERT_TRUE(answers[listed]["ok"].get<bool>()) << answers[listed].dump();
    const auto& list_value = answers[listed]["value"];
    const auto found = std::ranges::find_if(list_value, [](const Json& m) { return m["id"] == 401; });
    // Stops here when the message was dropped, since found is dereferenced below.
    ASSERT_NE(found, list_value.end());
    EXPECT_EQ((*found)["text"], crafted.text);
    EXPECT_FALSE((*found)["was_edited"].get<bool>());
    EXPECT_FALSE((*found)["was_removed"].get<bool>());
    EXPECT_FALSE((*found)["partly_unsent"].get<bool>());
  }
  ASSERT_TRUE(answers[1]["ok"].get<bool>()) << answers[1].dump();
  EXPECT_EQ(answers[1]["value"]["conversation_count"], 1);
  // Reads the entry straight from the ZIP. The Python code sits in single quotes, so the shell
  // leaves its double quotes alone.
  const ShellRun conversation = shell(
      "python3 -c 'import sys, zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(\"conversation.json\")"
      ".decode())' \"" +
          dest.string() + "\"",
      sandbox.root());
  ASSERT_EQ(conversation.status, 0);
  // The text has no character that JSON escapes, so a plain search finds it.
  EXPECT_NE(conversation.out.find(*crafted.text), std::string::npos) << conversation.out;
}

}  // namespace
}  // namespace vlm::exporting
