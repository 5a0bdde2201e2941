// The saved-summary commands against generated backups: a plain backup through vlm-invoke (the file's
// bytes after each step), an encrypted one unlocked through the dispatcher and opened here with
// OpenSSL, unreadable files kept aside, a read-only folder, argument rejection and concurrent saves.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <limits>
#include <numeric>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "ai/summary_store.hpp"
#include "app/dispatcher.hpp"
#include "messages_test_support.hpp"
#include "support/headless_host.hpp"
#include "support/invoke_session.hpp"
#include "util/json.hpp"

namespace vlm::ai {
namespace {

namespace fs = std::filesystem;
using messages::testing::Sandbox;
using vlm::testing::bytes_of;
using vlm::testing::read_bytes;
using vlm::testing::text_of;
using vlm::testing::write_file;

// One backup of each kind: the plain one keeps its summaries as readable JSON, the sealed one
// needs the password before they can be written.
constexpr const char* plain_udid = "00008030-0000000000PLAIN1";
constexpr const char* sealed_udid = "00008030-000000000SEALED1";
constexpr const char* password = "pw";

// On success value is the command's result, on failure its error; both arrive as JSON.
struct Answer {
  bool ok = false;
  Json value;
};

// Sends a command through the dispatcher and blocks until it answers, so tests can use it like a
// plain function call. A command that gives no answer within a minute fails the test and yields a
// default Answer, with ok false.
Answer invoke(const host::AppHandle& app, const std::string& name, Json arguments) {
  // The callback shares ownership of the promise: after a timeout this function has returned, and
  // a late answer still needs a promise to write to.
  auto promise = std::make_shared<std::promise<host::CommandAnswer>>();
  auto future = promise->get_future();
  host::CommandCall call;
  call.name = name;
  call.arguments = std::move(arguments);
  call.respond = [promise](host::CommandAnswer answer) { promise->set_value(std::move(answer)); };
  EXPECT_TRUE(app::dispatch_command(app, std::move(call))) << name;
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << name << " did not answer";
    return {};
  }
  const auto answer = future.get();
  // An answer that isn't valid JSON becomes null.
  return {answer.ok, util::parse_json(answer.json).value_or(Json())};
}

// One command in a vlm-invoke process of its own: its envelope line.
std::string invoke_cli(const std::string& name, const Json& arguments) {
  // Each call is a new process, so nothing held in memory links two steps; what a later call sees
  // must come from the file.
  const auto run = vlm::testing::invoke_command(VLM_INVOKE, name, arguments, {.timeout = std::chrono::seconds(60)});
  if (!run) {
    ADD_FAILURE() << run.error().message;
    return {};
  }
  std::string out = run->exit.standard_output;
  // Removes one closing line feed only, so any extra output still breaks the exact comparisons.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The keys stand in the order the file is expected to have, because record turns this object into
// text that is compared byte for byte.
Json summary(std::int64_t chat_id, const std::string& text, std::int64_t generated_at = 1718000000000) {
  return {{"chat_id", chat_id},
          {"text", text},
          {"engine_label", "Hosted"},
          {"cloud", true},
          {"generated_at", generated_at}};
}

// The same record as the text expected in the file and in the load answer.
std::string record(std::int64_t chat_id, const std::string& text, std::int64_t generated_at = 1718000000000) {
  return util::to_compact_json(summary(chat_id, text, generated_at));
}

// The key of the store, computed from the generator's class keys without the store's code.
std::vector<std::uint8_t> expected_summary_key(const std::map<std::uint32_t, fixtures::Bytes>& class_keys) {
  // For each class the message gets its number as four bytes, highest first, then its key; class
  // 11 starts with 00 00 00 0b. The map iterates in ascending class order, and that order is part
  // of the result: another one would give another key.
  std::vector<std::uint8_t> message;
  for (const auto& [protection_class, key] : class_keys) {
    for (int shift = 24; shift >= 0; shift -= 8)
      message.push_back(static_cast<std::uint8_t>(protection_class >> shift));
    message.insert(message.end(), key.begin(), key.end());
  }
  const std::string label = "velmarinth.ai-summary-key.v1";
  // HMAC-SHA-256 yields 32 bytes, exactly the length an AES-256 key needs. The label is the HMAC
  // key and the class keys are the message, not the other way round.
  std::vector<std::uint8_t> out(32);
  unsigned int length = 0;
  HMAC(EVP_sha256(), label.data(), static_cast<int>(label.size()), message.data(), message.size(), out.data(), &length);
  return out;
}

using Cipher = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Opens the sealed layout: a 12-byte nonce, the ciphertext, then a 16-byte tag. Returns nothing if
// the blob is too short or the tag doesn't match the key and the bytes.
std::optional<std::string> gcm_open(const std::vector<std::uint8_t>& key, const std::string& blob) {
  // Nonce and tag alone take 28 bytes; anything shorter would make the ciphertext length below
  // negative.
  if (blob.size() < 28) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  const int length = static_cast<int>(blob.size() - 28);
  // A copy, because the OpenSSL call that sets the tag takes a pointer to non-const data.
  std::string tag = blob.substr(blob.size() - 16);
  std::string plain(blob.size(), '\0');
  Cipher context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  int last = 0;
  // The order matters: the tag must be set before the final step, which is the one that compares
  // it. The chain stops at the first call that doesn't return 1.
  const bool ok =
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes) == 1 &&
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, bytes + 12, length) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &last) == 1;
  // The update step has already produced plaintext by now, but until the tag matches it proves
  // nothing and is dropped.
  if (!ok) return std::nullopt;
  // The buffer was made as large as the blob; this trims it to the bytes really written.
  plain.resize(static_cast<std::size_t>(n + last));
  return plain;
}

// The reverse of gcm_open, with the same layout, for building a sealed file under a key the store
// doesn't hold.
std::string gcm_seal(const std::vector<std::uint8_t>& key, const std::string& plain) {
  std::string blob(12 + plain.size() + 16, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(blob.data());
  EXPECT_EQ(RAND_bytes(bytes, 12), 1);
  Cipher context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  int last = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes), 1);
  EXPECT_EQ(EVP_EncryptUpdate(context.get(), bytes + 12, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())),
            1);
  // The tag exists only after the final step, so it is fetched after this.
  EXPECT_EQ(EVP_EncryptFinal_ex(context.get(), bytes + 12 + n, &last), 1);
  // GCM adds no padding, so the ciphertext is as long as the plaintext and the tag starts right
  // behind it.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, 16, bytes + 12 + plain.size()), 1);
  return blob;
}

// Every test starts with a plain and an encrypted backup in a sandbox and an app that has unlocked
// nothing yet. Tests on the encrypted one call unlock first; the helpers then go through the
// dispatcher, and the checks read the files directly.
class SummaryStoreCommands : public ::testing::Test {
 protected:
  SummaryStoreCommands() {
    write_backup(sandbox.live_dir(plain_udid), plain_udid, false);
    secrets = write_backup(sandbox.live_dir(sealed_udid), sealed_udid, true);
  }

  // Returns the class keys of an encrypted backup, from which a test can compute the summary key
  // itself; a plain backup gives an empty map.
  std::map<std::uint32_t, fixtures::Bytes> write_backup(const fs::path& dir, const std::string& udid, bool encrypted) {
    fixtures::BackupBuilder builder;
    builder.udid(udid).seed(11);
    if (encrypted) builder.encrypted(password);
    auto written = builder.write(dir);
    if (!written) {
      // ASSERT macros work only in functions returning void, so a failure is recorded here and an
      // empty map returned.
      ADD_FAILURE() << written.error();
      return {};
    }
    return written->secrets ? written->secrets->class_keys : std::map<std::uint32_t, fixtures::Bytes>{};
  }

  // The kind of the backup decides the name: .json for plain, .enc for encrypted.
  fs::path plain_file() const { return sandbox.live_dir(plain_udid) / "ai-summaries.json"; }
  fs::path sealed_file() const { return sandbox.live_dir(sealed_udid) / "ai-summaries.enc"; }

  // The keys stay with this app; another app made later is locked again. A failing ASSERT leaves
  // only this helper, not the test that called it.
  void unlock() {
    const auto unlocked = invoke(app.handle, "unlock_backup", {{"udid", sealed_udid}, {"password", password}});
    ASSERT_TRUE(unlocked.ok) << unlocked.value.dump();
  }
  Answer save(const std::string& id, const Json& record) {
    return invoke(app.handle, "save_ai_summary", {{"id", id}, {"summary", record}});
  }
  Answer remove(const std::string& id, std::int64_t chat_id) {
    return invoke(app.handle, "delete_ai_summary", {{"id", id}, {"chatId", chat_id}});
  }
  // Expects success every time: a missing, damaged or ignored file and an unknown backup all load
  // as an empty list, not as an error.
  Json load(const std::string& id) {
    const auto loaded = invoke(app.handle, "load_ai_summaries", {{"id", id}});
    EXPECT_TRUE(loaded.ok);
    return loaded.value;
  }

  // What a folder holds beyond the backup's own files: a save may leave nothing else behind.
  static std::vector<std::string> summary_files(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const auto name = entry.path().filename().string();
      if (!backup_entries().contains(name)) names.push_back(name);
    }
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  static const std::set<std::string>& backup_entries() {
    static const std::set<std::string> names = {"Info.plist", "Manifest.db", "Manifest.plist", "Status.plist"};
    return names;
  }

  // Members are built in this order and destroyed in reverse, so the sandbox exists before the app
  // and outlasts it.
  Sandbox sandbox;
  std::map<std::uint32_t, fixtures::Bytes> secrets;
  vlm::testing::HeadlessApp app = vlm::testing::HeadlessApp::create();
};

TEST_F(SummaryStoreCommands, PlainBackupThroughVlmInvoke) {
  const std::string id = plain_udid;
  const std::string ok = R"({"ok":true,"value":null})";
  EXPECT_EQ(invoke_cli("load_ai_summaries", {{"id", id}}), R"({"ok":true,"value":[]})");
  // Deleting from nothing counts as success, not as an error.
  EXPECT_EQ(invoke_cli("delete_ai_summary", {{"id", id}, {"chatId", 5}}), ok);
  EXPECT_FALSE(fs::exists(plain_file())) << "a delete without a file creates none";

  // Compact, keys in order, the file's escapes, everything else raw UTF-8, negative numbers kept.
  const std::string text = "Plans \"7pm\" \\ caf\xc3\xa9 \xf0\x9f\x8e\x89\n\t\x01";
  EXPECT_EQ(invoke_cli("save_ai_summary", {{"id", id}, {"summary", summary(5, text, -42)}}), ok);
  const std::string five =
      "{\"chat_id\":5,\"text\":\"Plans \\\"7pm\\\" \\\\ caf\xc3\xa9 \xf0\x9f\x8e\x89\\n\\t\\u0001\","
      "\"engine_label\":\"Hosted\",\"cloud\":true,\"generated_at\":-42}";
  // The file is the bare array, with no line feed at its end.
  EXPECT_EQ(text_of(read_bytes(plain_file())), "[" + five + "]");

  // 5, 7, then 5 again: 7 first, the newest 5 last.
  EXPECT_EQ(invoke_cli("save_ai_summary", {{"id", id}, {"summary", summary(7, "seven")}}), ok);
  // A replaced record doesn't keep its place: the old 5 is taken out and the new one appended.
  EXPECT_EQ(invoke_cli("save_ai_summary", {{"id", id}, {"summary", summary(5, "five again")}}), ok);
  EXPECT_EQ(text_of(read_bytes(plain_file())), "[" + record(7, "seven") + "," + record(5, "five again") + "]");
  EXPECT_EQ(invoke_cli("load_ai_summaries", {{"id", id}}),
            "{\"ok\":true,\"value\":[" + record(7, "seven") + "," + record(5, "five again") + "]}");

  // Deleting what is not there leaves the file as it was, byte for byte.
  const auto before = read_bytes(plain_file());
  EXPECT_EQ(invoke_cli("delete_ai_summary", {{"id", id}, {"chatId", 6}}), ok);
  EXPECT_EQ(read_bytes(plain_file()), before);

  // Several records of one conversation: a save replaces them all, a delete removes them all.
  write_file(plain_file(), "[" + record(9, "a") + "," + record(3, "b") + "," + record(9, "c") + "]");
  // From 9, 3, 9 both nines go and the new one is appended, which leaves 3, 9.
  EXPECT_EQ(invoke_cli("save_ai_summary", {{"id", id}, {"summary", summary(9, "d")}}), ok);
  EXPECT_EQ(text_of(read_bytes(plain_file())), "[" + record(3, "b") + "," + record(9, "d") + "]");
  write_file(plain_file(), "[" + record(9, "a") + "," + record(3, "b") + "," + record(9, "c") + "]");
  EXPECT_EQ(invoke_cli("delete_ai_summary", {{"id", id}, {"chatId", 9}}), ok);
  EXPECT_EQ(text_of(read_bytes(plain_file())), "[" + record(3, "b") + "]");

  // The extremes of both integers come back unchanged.
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  // The digits of the lowest value, without the sign, are one above the largest 64-bit signed
  // integer, so sign and digits have to be read together.
  EXPECT_EQ(invoke_cli("save_ai_summary", {{"id", id}, {"summary", summary(lowest, "low", lowest)}}), ok);
  EXPECT_EQ(invoke_cli("load_ai_summaries", {{"id", id}}),
            "{\"ok\":true,\"value\":[" + record(3, "b") + "," + record(lowest, "low", lowest) + "]}");

  // Deleting the last summaries removes the file.
  EXPECT_EQ(invoke_cli("delete_ai_summary", {{"id", id}, {"chatId", 3}}), ok);
  // After the delete of 3 one record was still left; this one empties the list, and only now may
  // the file go.
  EXPECT_EQ(invoke_cli("delete_ai_summary", {{"id", id}, {"chatId", lowest}}), ok);
  EXPECT_FALSE(fs::exists(plain_file()));
  EXPECT_EQ(invoke_cli("load_ai_summaries", {{"id", id}}), R"({"ok":true,"value":[]})");
  // Seen over all the steps, no temporary file and no kept copy stays behind.
  EXPECT_EQ(summary_files(sandbox.live_dir(plain_udid)), std::vector<std::string>{});
}

TEST_F(SummaryStoreCommands, OnlyTheFileOfTheBackupsKindCounts) {
  unlock();
  // A plain backup ignores an .enc file, an encrypted one a .json file: neither read nor touched.
  const std::string leftover_json = "[" + record(1, "left over") + "]";
  const std::string leftover_enc = "not sealed at all, only some bytes";
  // Each leftover has the name that the other kind of backup uses.
  write_file(sandbox.live_dir(sealed_udid) / "ai-summaries.json", leftover_json);
  write_file(sandbox.live_dir(plain_udid) / "ai-summaries.enc", leftover_enc);
  EXPECT_EQ(load(sealed_udid), Json::array());
  EXPECT_EQ(load(plain_udid), Json::array());
  ASSERT_TRUE(save(sealed_udid, summary(2, "sealed")).ok);
  ASSERT_TRUE(save(plain_udid, summary(2, "plain")).ok);
  EXPECT_EQ(load(sealed_udid), Json::array({summary(2, "sealed")}));
  EXPECT_EQ(load(plain_udid), Json::array({summary(2, "plain")}));
  // The last record goes, so each store removes its own file; a delete that went by both names
  // would take the leftovers too.
  ASSERT_TRUE(remove(sealed_udid, 2).ok);
  ASSERT_TRUE(remove(plain_udid, 2).ok);
  EXPECT_EQ(text_of(read_bytes(sandbox.live_dir(sealed_udid) / "ai-summaries.json")), leftover_json);
  EXPECT_EQ(text_of(read_bytes(sandbox.live_dir(plain_udid) / "ai-summaries.enc")), leftover_enc);
  EXPECT_FALSE(fs::exists(sealed_file()));
  EXPECT_FALSE(fs::exists(plain_file()));
}

TEST_F(SummaryStoreCommands, ArchiveIdentifierUsesTheArchiveFolder) {
  // The archive belongs to the same device as the live backup, so only the part after the @ tells
  // the two apart.
  const auto archive = sandbox.archive_dir(plain_udid, "20240501-120000");
  write_backup(archive, plain_udid, false);
  const std::string id = std::string(plain_udid) + "@20240501-120000";
  ASSERT_TRUE(save(id, summary(4, "archived")).ok);
  EXPECT_EQ(text_of(read_bytes(archive / "ai-summaries.json")), "[" + record(4, "archived") + "]");
  // The save may not fall back to the live folder of the same device.
  EXPECT_FALSE(fs::exists(plain_file()));
  EXPECT_EQ(load(id), Json::array({summary(4, "archived")}));
  EXPECT_EQ(load(plain_udid), Json::array());
  // An identifier that names no backup: the load is empty, the save fails with the resolver's text.
  EXPECT_EQ(load(std::string(plain_udid) + "@19990101-000000"), Json::array());
  // A load hides the unknown backup behind an empty list, but a save must report it, or the
  // summary would be lost without notice.
  const auto missing = save(std::string(plain_udid) + "@19990101-000000", summary(4, "x"));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "That backup could not be found.");
}

TEST_F(SummaryStoreCommands, EncryptedBackupWhileUnlocked) {
  unlock();
  ASSERT_TRUE(save(sealed_udid, summary(5, "secret plans")).ok);
  const std::string json = "[" + record(5, "secret plans") + "]";
  const std::string first = text_of(read_bytes(sealed_file()));
  // 12 bytes of nonce and 16 of tag; the ciphertext has the length of the JSON.
  EXPECT_EQ(first.size(), json.size() + 28);
  const auto key = expected_summary_key(secrets);
  // The key comes from the generator's class keys, so this checks both the derivation and the
  // layout. A change to either would make files already written unreadable, even if save and load
  // still agreed.
  EXPECT_EQ(gcm_open(key, first), json);
  EXPECT_EQ(first.find("secret"), std::string::npos);

  // The same list again: a new nonce, a different file, and both open.
  ASSERT_TRUE(save(sealed_udid, summary(5, "secret plans")).ok);
  const std::string second = text_of(read_bytes(sealed_file()));
  // Equal content under one key gives equal bytes only if the nonce repeats, and a repeated nonce
  // breaks the protection of GCM.
  EXPECT_NE(second, first);
  EXPECT_EQ(gcm_open(key, second), json);
  EXPECT_EQ(load(sealed_udid), Json::array({summary(5, "secret plans")}));
  // The older file goes back in place: the load depends on the nonce stored in the file, not on
  // anything remembered from the last save.
  write_file(sealed_file(), first);
  EXPECT_EQ(load(sealed_udid), Json::array({summary(5, "secret plans")}));

  // Too short, without a whole tag, or changed anywhere: an empty list, and a delete writes nothing.
  std::string flipped = first;
  // Byte 20 lies behind the 12-byte nonce, inside the ciphertext, so the length stays right and
  // only the tag check can notice the change.
  flipped[20] = static_cast<char>(flipped[20] ^ 0x80);
  // 11 bytes are less than a nonce, 12 are a nonce alone, and 27 are one short of nonce plus tag.
  for (const auto& damaged : {first.substr(0, 11), first.substr(0, 12), first.substr(0, 27), flipped}) {
    write_file(sealed_file(), damaged);
    EXPECT_EQ(load(sealed_udid), Json::array()) << damaged.size();
    // The delete finds no record in a list it can't read, so it succeeds and leaves the bytes for
    // a later save to keep aside.
    EXPECT_TRUE(remove(sealed_udid, 5).ok);
    EXPECT_EQ(text_of(read_bytes(sealed_file())), damaged);
  }
}

TEST_F(SummaryStoreCommands, LockedBackupTouchesNothing) {
  unlock();
  ASSERT_TRUE(save(sealed_udid, summary(5, "kept")).ok);
  const auto before = read_bytes(sealed_file());

  // A new run of the application holds no keys.
  vlm::testing::HeadlessApp later = vlm::testing::HeadlessApp::create();
  // While locked a load answers with an empty list; the two commands that would write must fail
  // instead.
  EXPECT_EQ(invoke(later.handle, "load_ai_summaries", {{"id", sealed_udid}}).value, Json::array());
  for (const auto& [name, arguments] : std::vector<std::pair<std::string, Json>>{
           {"save_ai_summary", {{"id", sealed_udid}, {"summary", summary(6, "new")}}},
           {"delete_ai_summary", {{"id", sealed_udid}, {"chatId", 5}}}}) {
    const auto answer = invoke(later.handle, name, arguments);
    EXPECT_FALSE(answer.ok) << name;
    // The exact text matters: it is a fixed marker for the locked state, not a sentence.
    EXPECT_EQ(answer.value, "__VLM_ENCRYPTED_LOCKED__") << name;
  }
  EXPECT_EQ(read_bytes(sealed_file()), before);
  // A locked file isn't treated as an unreadable one, so no .invalid copy appears.
  EXPECT_EQ(summary_files(sandbox.live_dir(sealed_udid)), std::vector<std::string>{"ai-summaries.enc"});
}

TEST_F(SummaryStoreCommands, UnreadableFileIsKeptAsideBeforeASave) {
  unlock();
  // A damaged plain file, and a sealed one written under other class keys.
  const std::string damaged = "[" + record(1, "one") + "," + record(2, "two").substr(0, 20);
  std::vector<std::uint8_t> other_key(32, 0x42);
  // This file is whole and its tag is right, but only for the other key; to the store it looks
  // just like a damaged one.
  const std::string foreign = gcm_seal(other_key, "[" + record(1, "under other keys") + "]");
  write_file(plain_file(), damaged);
  write_file(sealed_file(), foreign);

  struct Case {
    std::string id;
    fs::path file;
    std::string old_bytes;
  };
  for (const auto& c : {Case{plain_udid, plain_file(), damaged}, Case{sealed_udid, sealed_file(), foreign}}) {
    EXPECT_EQ(load(c.id), Json::array()) << c.id;
    // Record 1 is in both old files, yet nothing is removed, because neither list can be read.
    EXPECT_TRUE(remove(c.id, 1).ok) << c.id;
    EXPECT_EQ(text_of(read_bytes(c.file)), c.old_bytes) << "a delete keeps the unreadable file: " << c.id;

    ASSERT_TRUE(save(c.id, summary(3, "new")).ok) << c.id;
    fs::path aside = c.file;
    // Appends to the file name itself, giving for example ai-summaries.json.invalid, where the /
    // operator would add a path component.
    aside += ".invalid";
    EXPECT_EQ(text_of(read_bytes(aside)), c.old_bytes) << c.id;
    // The new list starts from nothing: no record of the old file is taken over, not even the
    // whole first one of the damaged plain file.
    EXPECT_EQ(load(c.id), Json::array({summary(3, "new")})) << c.id;

    // The file reads now: the next save leaves the kept copy alone.
    ASSERT_TRUE(save(c.id, summary(4, "next")).ok) << c.id;
    // A second move would have replaced the kept copy with the list that was just saved.
    EXPECT_EQ(text_of(read_bytes(aside)), c.old_bytes) << c.id;
    EXPECT_EQ(load(c.id), Json::array({summary(3, "new"), summary(4, "next")})) << c.id;
    const std::string name = c.file.filename().string();
    EXPECT_EQ(summary_files(c.file.parent_path()), (std::vector<std::string>{name, name + ".invalid"})) << c.id;
  }

  // A file past the size cap is not read: unreadable, although white space before a list parses.
  fs::remove(plain_file().string() + ".invalid");
  // The padding alone reaches the cap, so the list behind it takes the file past it.
  const std::string padded = std::string(summary_file_max_bytes, ' ') + "[" + record(7, "padded") + "]";
  write_file(plain_file(), padded);
  EXPECT_EQ(load(plain_udid), Json::array());
  ASSERT_TRUE(save(plain_udid, summary(8, "after")).ok);
  // The whole file is kept aside, not only the part up to the cap.
  EXPECT_EQ(read_bytes(plain_file().string() + ".invalid").size(), padded.size());
  EXPECT_EQ(load(plain_udid), Json::array({summary(8, "after")}));
}

TEST_F(SummaryStoreCommands, ReadOnlyFolderFailsAndChangesNothing) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root writes into read-only folders: ctest runs this through tests/unprivileged.sh";
  const auto folder = sandbox.live_dir(plain_udid);
  // Must come before the permissions change, so that there is a file to protect.
  ASSERT_TRUE(save(plain_udid, summary(1, "one")).ok);
  const auto before = read_bytes(plain_file());
  // Without write permission on the folder no entry can be created, renamed or deleted in it. The
  // file's own permissions stay as they were, so the unchanged bytes below show that the store
  // doesn't write into the existing file.
  fs::permissions(folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const auto saved = save(plain_udid, summary(2, "two"));
  EXPECT_FALSE(saved.ok);
  EXPECT_TRUE(saved.value.get<std::string>().starts_with("Unable to write summaries: ")) << saved.value.dump();
  // Record 1 is the only one, so this delete has to remove the file itself, and the message says
  // so.
  const auto removed = remove(plain_udid, 1);
  EXPECT_FALSE(removed.ok);
  EXPECT_TRUE(removed.value.get<std::string>().starts_with("Unable to remove summaries: ")) << removed.value.dump();
  EXPECT_EQ(read_bytes(plain_file()), before);

  // An unreadable file that cannot be kept aside is not replaced either.
  fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
  // The folder is writable again just for this step, which puts a broken list in place.
  write_file(plain_file(), "[{");
  fs::permissions(folder, fs::perms::owner_write, fs::perm_options::remove);
  const auto over_damaged = save(plain_udid, summary(2, "two"));
  EXPECT_FALSE(over_damaged.ok);
  EXPECT_TRUE(over_damaged.value.get<std::string>().starts_with("Unable to write summaries: "));
  // Moving the old file aside comes first; when that fails the save stops, or the only copy of the
  // old bytes would be lost.
  EXPECT_EQ(text_of(read_bytes(plain_file())), "[{");
  // Given back so that the folder's contents can be deleted again later.
  fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(summary_files(folder), std::vector<std::string>{"ai-summaries.json"});
}

TEST_F(SummaryStoreCommands, ArgumentsAreRefusedByName) {
  // Starts from a valid record and changes one field, so that field alone can cause the refusal.
  auto with = [](const char* key, Json value) {
    Json record = summary(1, "t");
    record[key] = std::move(value);
    return record;
  };
  Json missing = summary(1, "t");
  missing.erase("engine_label");
  Json repeated = summary(1, "t");
  // The object type keeps its pairs in a vector but refuses a key it already has. Going through
  // the base vector adds the second cloud all the same, which yields an object with a repeated
  // key.
  static_cast<std::vector<std::pair<const std::string, Json>>&>(repeated.get_ref<Json::object_t&>())
      .emplace_back("cloud", false);
  // One above the largest 64-bit signed integer. It is parsed from text because no signed literal
  // can hold it.
  const auto huge = util::parse_json("9223372036854775808");
  ASSERT_TRUE(huge);

  struct Case {
    const char* name;
    std::string command;
    Json arguments;
    std::string error;
  };
  const std::string save_prefix = "invalid args `summary` for command `save_ai_summary`: ";
  // Each error names the argument, the command and the reason, and is compared in full. For an
  // argument that is missing altogether, the reason repeats the command and the key.
  const Case cases[] = {
      {"no summary",
       "save_ai_summary",
       {{"id", plain_udid}},
       "invalid args `summary` for command `save_ai_summary`: command save_ai_summary missing required key summary"},
      {"no id", "load_ai_summaries", Json::object(),
       "invalid args `id` for command `load_ai_summaries`: command load_ai_summaries missing required key id"},
      {"missing key",
       "save_ai_summary",
       {{"id", plain_udid}, {"summary", missing}},
       save_prefix + "missing field `engine_label`"},
      {"fraction",
       "save_ai_summary",
       {{"id", plain_udid}, {"summary", with("generated_at", 1.5)}},
       save_prefix + "invalid type: floating point `1.5`, expected i64"},
      {"beyond 64 bits",
       "save_ai_summary",
       {{"id", plain_udid}, {"summary", with("chat_id", *huge)}},
       save_prefix + "invalid value: integer `9223372036854775808`, expected i64"},
      {"repeated key",
       "save_ai_summary",
       {{"id", plain_udid}, {"summary", repeated}},
       save_prefix + "duplicate field `cloud`"},
      {"wrong type",
       "save_ai_summary",
       {{"id", plain_udid}, {"summary", with("cloud", 1)}},
       save_prefix + "invalid type: integer `1`, expected a boolean"},
      {"chatId fraction",
       "delete_ai_summary",
       {{"id", plain_udid}, {"chatId", 2.5}},
       "invalid args `chatId` for command `delete_ai_summary`: invalid type: floating point `2.5`, expected i64"},
  };
  for (const auto& c : cases) {
    const auto answer = invoke(app.handle, c.command, c.arguments);
    EXPECT_FALSE(answer.ok) << c.name;
    EXPECT_EQ(answer.value, c.error) << c.name;
  }
  // The arguments are checked before anything is stored, so no refused call leaves a file.
  EXPECT_EQ(summary_files(sandbox.live_dir(plain_udid)), std::vector<std::string>{});
}

// Each save reads the whole list, changes it and writes it back. If two of them overlapped, the
// later write would drop the other's record, so the saves of one backup have to take turns.
TEST_F(SummaryStoreCommands, ConcurrentSavesAllSurvive) {
  unlock();
  for (const char* id : {plain_udid, sealed_udid}) {
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
      // The thread number is captured by value because the loop changes it; the rest is by
      // reference and stays alive until the joins below.
      threads.emplace_back([&, thread] {
        for (int i = 0; i < 5; ++i) {
          // Gives 20 different conversations, 0 to 19: thread 3 with i = 4 makes 19. No save
          // replaces another's record.
          const std::int64_t chat = thread * 5 + i;
          PersistedSummary saved{chat, fmt::format("summary {}", chat), "Hosted", false, chat};
          // Calls the store directly, without the dispatcher, so the store itself must keep the
          // saves apart.
          const auto result = save_ai_summary(app.handle, id, saved);
          EXPECT_TRUE(result) << result.error();
        }
      });
    }
    // The list is complete only once all threads have ended.
    for (auto& thread : threads) thread.join();
    auto loaded = load_ai_summaries(app.handle, id);
    std::vector<std::int64_t> chats;
    for (const auto& s : loaded) chats.push_back(s.chat_id);
    // Which thread saves first isn't fixed, so only the set of conversations is compared, not
    // their order.
    std::sort(chats.begin(), chats.end());
    std::vector<std::int64_t> expected(20);
    std::iota(expected.begin(), expected.end(), 0);
    // A lost record and a doubled one both make the lists differ.
    EXPECT_EQ(chats, expected) << id;
  }
}

}  // namespace
}  // namespace vlm::ai
