// Pipes that another local user planted in a backup on a shared storage location, with nobody
// writing to them: as sms.db, Manifest.db (or a journal beside it), the address book or a stored
// attachment, in plain, encrypted and legacy backups. Through the real dispatcher in vlm-invoke, a
// dozen calls that meet the pipe each answer with a clear text, and the commands sent after them
// answer too. Also an encrypted backup's Manifest.db far beyond any phone's size.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "backup_test_support.hpp"
#include "fixtures/address_book.hpp"
#include "fixtures/sms_db.hpp"
#include "support/invoke_session.hpp"
#include "util/json.hpp"

namespace vlm::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string udid(testing::sample_udid);
const std::string password(testing::sample_password);
constexpr std::string_view clip = "ab/12/X/clip.mov";
constexpr int hostile_calls = 12;

enum class Kind { plain, encrypted, legacy };

// One conversation whose message holds a clip, and one contact.
fixtures::BackupBuilder conversation_backup(Kind kind) {
  fixtures::BackupBuilder builder;
  builder.udid(udid);
  fixtures::SmsDbDescription messages;
  messages.chats.push_back({.id = 1, .participants = {"+15550100"}});
  fixtures::SmsMessage message;
  message.id = 1;
  message.text = "the clip";
  message.handle = "+15550100";
  message.date = 725'846'400;
  message.chats = {1};
  message.attachments.push_back(
      {"~/Library/SMS/Attachments/" + std::string(clip), "video/quicktime", testing::bytes_of("a short clip")});
  messages.messages.push_back(std::move(message));
  if (auto added = fixtures::add_messages(builder, messages); !added) throw std::runtime_error(added.error());
  fixtures::AddressBookDescription contacts;
  contacts.people.push_back({.id = 1, .first = "Ada", .values = {fixtures::phone("+15550100")}});
  if (auto added = fixtures::add_contacts(builder, contacts); !added) throw std::runtime_error(added.error());
  if (kind == Kind::encrypted) builder.encrypted(password);
  if (kind == Kind::legacy) builder.format(fixtures::BackupFormat::legacy);
  return builder;
}

fs::path stored(const fixtures::WrittenBackup& backup, std::string_view domain, std::string_view relative_path) {
  const auto* file = backup.find(domain, relative_path);
  if (file == nullptr) throw std::runtime_error("the backup has no " + std::string(relative_path));
  return file->stored_path;
}

fs::path stored_clip(const fixtures::WrittenBackup& backup) {
  return stored(backup, fixtures::media_domain, std::string(fixtures::attachments_folder) + std::string(clip));
}

void plant_pipe(const fs::path& at) {
  fs::remove(at);
  if (::mkfifo(at.c_str(), 0666) != 0) throw std::runtime_error("mkfifo failed for " + at.string());
}

std::string request(const std::string& command, const Json& args, std::optional<int> id = std::nullopt) {
  Json line = Json::object();
  if (id) line["id"] = *id;
  line["cmd"] = command;
  line["args"] = args;
  return util::to_compact_json(line) + "\n";
}

struct PipeCase {
  const char* what;
  Kind kind;
  std::function<fs::path(const fixtures::WrittenBackup&)> pipe;
  std::string command;
  // The arguments beside udid.
  std::function<Json(const fixtures::WrittenBackup&, const fs::path& sandbox)> args = {};
  // The error must hold all of these; none: the call succeeds (and `check` looks at its value).
  std::vector<std::string> refusal;
  std::function<void(const Json& value)> check = {};
};

const Json with_nothing = Json::object();

class PlantedPipes : public ::testing::Test {
 protected:
  // Runs the lines in one vlm-invoke; the answers by id. A process that outlives the guard hung.
  std::map<int, Json> run(const std::string& input) {
    const auto run = vlm::testing::invoke_lines(VLM_INVOKE, sandbox_.root(), input, {.timeout = 60s});
    if (!run) {
      ADD_FAILURE() << "vlm-invoke did not finish: " << run.error().message;
      return {};
    }
    EXPECT_TRUE(run->exit.exit_code.has_value()) << "vlm-invoke ended by signal " << run->exit.signal << "\n"
                                                 << run->exit.standard_error;
    std::map<int, Json> answers;
    for (const auto& answer : run->answers) {
      if (answer.contains("ok") && answer.contains("id")) answers[answer["id"].get<int>()] = answer;
    }
    return answers;
  }

  testing::Sandbox sandbox_;
};

TEST_F(PlantedPipes, EveryCallMeetingAPipeAnswersAndTheOthersStillDo) {
  const std::string not_regular = ": it is not a regular file";
  const auto attachment_args = [](const fixtures::WrittenBackup& backup, const fs::path&) {
    return Json{{"path", stored_clip(backup).string()}};
  };
  const auto contact_args = [](const fixtures::WrittenBackup&, const fs::path&) { return Json{{"contactId", 1}}; };
  const std::vector<PipeCase> cases = {
      {"sms.db of a plain backup",
       Kind::plain,
       [](const auto& b) { return stored(b, fixtures::home_domain, fixtures::sms_db_path); },
       "list_chats",
       {},
       {"Unable to open sms.db: Refusing ", not_regular}},
      {"sms.db of a legacy backup",
       Kind::legacy,
       [](const auto& b) { return stored(b, fixtures::home_domain, fixtures::sms_db_path); },
       "list_chats",
       {},
       {"Unable to open sms.db: Refusing ", not_regular}},
      {"sms.db of an encrypted backup",
       Kind::encrypted,
       [](const auto& b) { return stored(b, fixtures::home_domain, fixtures::sms_db_path); },
       "list_chats",
       {},
       {"Unable to read file: not a regular file"}},
      {"Manifest.db of a plain backup",
       Kind::plain,
       [](const auto& b) { return b.dir / "Manifest.db"; },
       "list_chats",
       {},
       {"Unable to open Manifest.db: Refusing ", "Manifest.db" + not_regular}},
      {"a journal beside a plain Manifest.db",
       Kind::plain,
       [](const auto& b) { return b.dir / "Manifest.db-journal"; },
       "list_chats",
       {},
       {"Unable to open Manifest.db: Refusing ", "Manifest.db-journal" + not_regular}},
      {"Manifest.db of an encrypted backup",
       Kind::encrypted,
       [](const auto& b) { return b.dir / "Manifest.db"; },
       "unlock_backup",
       [](const auto&, const fs::path&) {
         return Json{{"password", password}};
       },
       {"Unable to read Manifest.db: not a regular file"}},
      {"Manifest.mbdb of a legacy backup",
       Kind::legacy,
       [](const auto& b) { return b.dir / "Manifest.mbdb"; },
       "list_chats",
       {},
       {"Unable to read Manifest.mbdb: not a regular file"}},
      // The contact list is empty without an address book; the card says why it is missing.
      {"the address book of a plain backup",
       Kind::plain,
       [](const auto& b) { return stored(b, fixtures::home_domain, fixtures::address_book_path); },
       "get_contact_detail",
       contact_args,
       {"Unable to open AddressBook.sqlitedb: Refusing ", not_regular}},
      {"the address book of an encrypted backup",
       Kind::encrypted,
       [](const auto& b) { return stored(b, fixtures::home_domain, fixtures::address_book_path); },
       "get_contact_detail",
       contact_args,
       {"Unable to read file: not a regular file"}},
      {"a stored attachment read",
       Kind::plain,
       stored_clip,
       "read_attachment",
       attachment_args,
       {"Refusing ", not_regular}},
      {"a stored attachment saved",
       Kind::plain,
       stored_clip,
       "export_attachment",
       [](const fixtures::WrittenBackup& backup, const fs::path& sandbox) {
         return Json{{"path", stored_clip(backup).string()}, {"dest", (sandbox / "saved.mov").string()}};
       },
       {"Refusing ", not_regular}},
      // The clip cannot be decrypted: the conversation lists with the attachment's file absent.
      {"a stored attachment of an encrypted backup",
       Kind::encrypted,
       stored_clip,
       "list_messages",
       [](const auto&, const fs::path&) {
         return Json{{"chatId", 1}};
       },
       {},
       [](const Json& value) {
         ASSERT_EQ(value.size(), 1u) << value.dump();
         EXPECT_TRUE(value[0]["attachments"][0]["path"].is_null()) << value.dump();
       }},
  };

  for (const auto& pipe_case : cases) {
    SCOPED_TRACE(pipe_case.what);
    const fs::path dir = sandbox_.live_dir(udid);
    fs::remove_all(dir);
    fs::remove_all(sandbox_.temp_dir());
    fs::create_directories(sandbox_.temp_dir());
    const auto written = conversation_backup(pipe_case.kind).write(dir);
    ASSERT_TRUE(written) << written.error();
    plant_pipe(pipe_case.pipe(*written));

    Json args = pipe_case.args ? pipe_case.args(*written, sandbox_.root()) : with_nothing;
    args["udid"] = udid;
    std::string input;
    // The keys first, except where the unlock itself meets the pipe.
    if (pipe_case.kind == Kind::encrypted && pipe_case.command != "unlock_backup") {
      input += request("unlock_backup", {{"udid", udid}, {"password", password}});
    }
    for (int id = 0; id < hostile_calls; ++id) input += request(pipe_case.command, args, id);
    input += request("list_archives", with_nothing, 100);
    input += request("ai_engine_status", with_nothing, 101);
    input += request("list_locations", with_nothing, 102);

    const auto answers = run(input);
    for (int id = 0; id < hostile_calls; ++id) {
      ASSERT_TRUE(answers.contains(id)) << "call " << id << " of " << pipe_case.command << " went unanswered";
      const Json& answer = answers.at(id);
      if (pipe_case.refusal.empty()) {
        ASSERT_EQ(answer["ok"], true) << answer.dump();
        if (pipe_case.check) pipe_case.check(answer["value"]);
        continue;
      }
      ASSERT_EQ(answer["ok"], false) << answer.dump();
      const std::string error = answer["error"].get<std::string>();
      for (const auto& part : pipe_case.refusal) EXPECT_NE(error.find(part), std::string::npos) << error;
    }
    for (const int id : {100, 101, 102}) {
      ASSERT_TRUE(answers.contains(id)) << "command " << id << " went unanswered";
      EXPECT_EQ(answers.at(id)["ok"], true) << answers.at(id).dump();
    }
    EXPECT_FALSE(fs::exists(sandbox_.root() / "saved.mov"));
    struct stat info {};
    ASSERT_EQ(::lstat(pipe_case.pipe(*written).c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the planted pipe was replaced";
  }
}

// Decryption streams, so size costs no memory; a Manifest.db far past any phone's is still refused
// before a byte of it is decrypted into the private temporary folder.
TEST_F(PlantedPipes, AnEncryptedManifestDbPastTheCapIsRefused) {
  const fs::path dir = sandbox_.live_dir(udid);
  const auto written = conversation_backup(Kind::encrypted).write(dir);
  ASSERT_TRUE(written) << written.error();
  fs::resize_file(dir / "Manifest.db", (std::uintmax_t{1} << 30) + 16);  // sparse

  const auto answers = run(request("unlock_backup", {{"udid", udid}, {"password", password}}, 0) +
                           request("list_locations", with_nothing, 1));
  ASSERT_TRUE(answers.contains(0));
  EXPECT_EQ(answers.at(0)["error"],
            "Unable to read Manifest.db: it is larger than 1 GiB, which no phone's backup "
            "comes near")
      << answers.at(0).dump();
  ASSERT_TRUE(answers.contains(1));
  EXPECT_EQ(answers.at(1)["ok"], true);
  for (const auto& entry : fs::recursive_directory_iterator(sandbox_.decryption_root())) {
    EXPECT_FALSE(entry.is_regular_file()) << entry.path() << " was left in the work folder";
  }
}

}  // namespace
}  // namespace vlm::backup
