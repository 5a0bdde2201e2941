// The dispatcher: routing by exact name, argument errors through real commands, execution classes.

#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/state.hpp"
#include "support/headless_host.hpp"

namespace vlm::app {
namespace {

// The returned views point at string literals, so they stay valid as map values after the call.
std::string_view class_name(ExecutionClass execution) {
  switch (execution) {
    case ExecutionClass::immediate:
      return "immediate";
    case ExecutionClass::task:
      return "task";
    case ExecutionClass::task_blocking:
      return "task_blocking";
    case ExecutionClass::task_blocking_detached:
      return "task_blocking_detached";
    case ExecutionClass::task_on_blocking_pool:
      return "task_on_blocking_pool";
  }
  return "unknown";
}

// The answer together with the id of the thread that delivered it. The id is what lets a test tell
// an immediate command from one that answers from its task.
struct Answered {
  host::CommandAnswer answer;
  std::thread::id thread;
};

// GoogleTest builds a new fixture for each test, so every test starts with its own app and no
// counter or stored state carries over.
class DispatcherTest : public ::testing::Test {
 protected:
  testing::HeadlessApp app = testing::HeadlessApp::create();

  // Dispatches and waits; nullopt when the name is not a command.
  std::optional<Answered> call(const std::string& name,
                               std::variant<Json, host::RawPayload> arguments = Json::object()) {
    // The callback shares ownership of the promise because it may run on another thread. The
    // waiting side can return from get() while set_value is still finishing, and a promise on this
    // stack frame could then be gone too early.
    auto promise = std::make_shared<std::promise<Answered>>();
    auto future = promise->get_future();
    host::CommandCall command;
    command.name = name;
    command.arguments = std::move(arguments);
    // A promise can be set once; a second set_value throws. A command therefore has to answer
    // exactly one time.
    command.respond = [promise](host::CommandAnswer answer) {
      promise->set_value({std::move(answer), std::this_thread::get_id()});
    };
    // For an unknown name this returns before waiting. Waiting on the future here would block,
    // since no command was started to answer it.
    if (!dispatch_command(app.handle, std::move(command))) return std::nullopt;
    // Blocks without a time limit, so a command that does not answer hangs the test instead of
    // failing it.
    return future.get();
  }

  // Runs a command that is expected to fail and returns its error text without the JSON quotes. It
  // suits errors that are JSON strings; run_backup answers with an object, so its test parses the
  // answer itself.
  std::string error_of(const std::string& name, const char* arguments) {
    auto answered = call(name, *util::parse_json(arguments));
    EXPECT_TRUE(answered.has_value()) << name;
    // The expectation above records a failure but does not stop, and an ASSERT can't be used in a
    // function that returns a value. Without this return the next line would read an empty
    // optional.
    if (!answered) return {};
    EXPECT_FALSE(answered->answer.ok) << answered->answer.json;
    return util::parse_json(answered->answer.json)->get<std::string>();
  }
};

TEST_F(DispatcherTest, EveryCommandRunsInItsClass) {
  // By name: a command moved to another class fails here, and so does one added or dropped.
  const std::map<std::string_view, std::string_view> expected = {
      {"summarize_conversation", "task_blocking"},
      {"estimate_summary", "task"},
      {"ai_engine_status", "task"},
      {"save_ai_summary", "immediate"},
      {"load_ai_summaries", "immediate"},
      {"delete_ai_summary", "immediate"},
      {"cancel_ai_summary", "immediate"},
      {"fetch_link_preview", "task_on_blocking_pool"},
      {"unlock_backup", "task_blocking"},
      {"backup_needs_password", "task"},
      {"inspect_backup", "task"},
      {"list_devices", "task_blocking"},
      {"pairing_state", "task_blocking"},
      {"get_wifi_backups", "task_blocking"},
      {"set_wifi_backups", "task_blocking"},
      {"get_backup_encryption", "task_blocking"},
      {"set_backup_encryption", "task_blocking"},
      {"run_backup", "task_blocking"},
      {"cancel_backup", "immediate"},
      {"take_unfinished_backup", "task_blocking"},
      {"install_apple_driver", "task"},
      {"apple_driver_present", "immediate"},
      {"estimate_backup_space", "task_blocking"},
      {"create_verified_export", "task"},
      {"video_thumbnail", "task_blocking"},
      {"export_attachment", "task_blocking"},
      {"save_text_file", "task_blocking"},
      {"list_groups", "task"},
      {"create_group", "task"},
      {"update_group", "task"},
      {"delete_group", "task"},
      {"assign_chat", "task"},
      {"group_conversations", "task_blocking"},
      {"list_chats", "task"},
      {"list_messages", "task"},
      {"search_messages", "task"},
      {"prewarm_search_index", "task_blocking_detached"},
      {"backup_stats", "task"},
      {"read_attachment", "task_blocking"},
      {"attachment_thumbnail", "task_blocking"},
      {"attachment_picture_url", "task"},
      {"list_contacts", "task"},
      {"get_contact_detail", "task"},
      {"get_contact_avatar", "task"},
      {"app_info", "immediate"},
      {"finish_splash", "immediate"},
      {"open_emoji_picker", "immediate"},
      {"desktop_color_scheme", "immediate"},
      {"set_native_color_scheme", "immediate"},
      {"check_for_update", "task"},
      {"install_update", "task"},
      {"print_page", "task"},
      {"export_pdf", "task"},
      {"add_location", "immediate"},
      {"list_locations", "immediate"},
      {"cloud_sync_hint", "immediate"},
      {"forget_location", "immediate"},
      {"set_storage_dir", "immediate"},
      {"get_storage_info", "immediate"},
      {"set_device_location", "immediate"},
      {"set_default_location", "immediate"},
      {"clear_device_location", "immediate"},
      {"list_device_locations", "immediate"},
      {"list_archives", "task"},
      {"list_known_backups", "task"},
      {"archive_backup", "task_blocking"},
      {"verify_archive", "task_blocking"},
      {"delete_archive", "task_blocking"},
      {"list_stray_archives", "task"},
      {"remove_stray_archive", "task_blocking"},
      {"export_archive", "task_blocking"},
      {"import_archive", "task_blocking"},
  };
  std::map<std::string_view, std::string_view> actual;
  // Builds the actual table from the registered commands, with the execution class turned into
  // text so that a mismatch prints readable names.
  for (const CommandEntry* entry : all_commands()) {
    // The map would silently swallow a repeated name; the flag returned by emplace is what reveals
    // it.
    EXPECT_TRUE(actual.emplace(entry->name, class_name(entry->execution)).second) << entry->name << " appears twice";
    // Compares addresses, not contents: looking up a name must lead to the very entry that was
    // listed.
    EXPECT_EQ(find_command(entry->name), entry) << entry->name;
  }
  // Comparing whole maps catches a missing command, an extra one and a changed class in a single
  // check.
  EXPECT_EQ(actual, expected);
}

// Different case, a space at either end, a shortened name and the empty name must all miss. An
// unknown name makes dispatch_command return false and produces no answer; the message text comes
// from a separate function.
TEST_F(DispatcherTest, NamesMatchExactly) {
  for (const char* name : {"App_info", "app_info ", " app_info", "app_inf", "", "APP_INFO", "nope"}) {
    EXPECT_FALSE(call(name).has_value()) << name;
  }
  EXPECT_EQ(command_not_found_text("nope"), "Command nope not found");
}

TEST_F(DispatcherTest, AppInfoAnswersCompactJsonInDeclarationOrder) {
  auto answered = call("app_info", *util::parse_json(R"({"extra":1})"));
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->answer.ok);
  // A plain string comparison, so key order and the lack of spaces count. The unknown argument
  // "extra" is ignored and does not cause an error.
  EXPECT_EQ(answered->answer.json, R"({"name":"Velmarinth","version":"1.1.0"})");
  EXPECT_EQ(answered->thread, std::this_thread::get_id()) << "immediate commands run on the calling thread";
}

// A missing key and a null value are different errors for a required argument: {} reports a
// missing required key, while {"udid":null} reports the wrong type. The decoder's reason is placed
// after the argument key and the command name.
TEST_F(DispatcherTest, ArgumentErrorsNameTheKeyAndTheCommand) {
  // Faults inside a record are reported under the outer argument. A summary without text names
  // `summary` as the argument and `text` as the missing field, and a null icon is reported under
  // `group` without naming the icon. The password is required even when enable is false. For
  // assign_chat both handles and groupId have the wrong type, and handles is the one reported.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"list_chats", "{}",
       "invalid args `udid` for command `list_chats`: command list_chats missing required key udid"},
      {"list_chats", R"({"udid":null})",
       "invalid args `udid` for command `list_chats`: invalid type: null, expected a string"},
      {"list_messages", R"({"udid":"u","chatId":"42"})",
       R"(invalid args `chatId` for command `list_messages`: invalid type: string "42", expected i64)"},
      {"list_messages", R"({"udid":"u","chatId":42.0})",
       "invalid args `chatId` for command `list_messages`: invalid type: floating point `42.0`, expected i64"},
      {"list_messages", R"({"udid":"u","chatId":42.5})",
       "invalid args `chatId` for command `list_messages`: invalid type: floating point `42.5`, expected i64"},
      {"list_messages", R"({"udid":"u","chatId":9223372036854775808})",
       "invalid args `chatId` for command `list_messages`: invalid value: integer `9223372036854775808`, expected i64"},
      // the first bad argument in declaration order wins
      {"assign_chat", R"({"handles":"x","groupId":5})",
       R"(invalid args `handles` for command `assign_chat`: invalid type: string "x", expected a sequence)"},
      {"create_verified_export", R"({"id":"u","chatId":null})",
       "invalid args `dest` for command `create_verified_export`: command create_verified_export missing required key "
       "dest"},
      {"set_backup_encryption", R"({"udid":"u","enable":false})",
       "invalid args `password` for command `set_backup_encryption`: command set_backup_encryption missing required "
       "key password"},
      {"save_ai_summary", R"({"id":"u","summary":{"chat_id":1}})",
       "invalid args `summary` for command `save_ai_summary`: missing field `text`"},
      {"update_group", R"({"group":{"id":"g","name":"n","color":"red","icon":null}})",
       "invalid args `group` for command `update_group`: invalid type: null, expected a string"},
      {"delete_ai_summary", R"({"id":"u","chatId":true})",
       "invalid args `chatId` for command `delete_ai_summary`: invalid type: boolean `true`, expected i64"},
  };
  for (const auto& [name, arguments, expected] : cases)
    EXPECT_EQ(error_of(name, arguments), expected) << name << " " << arguments;
}

TEST_F(DispatcherTest, OptionalArgumentsMayBeMissingOrNull) {
  // Accepted arguments reach the handler, whose answer is not an argument error.
  for (const char* arguments : {R"({"udid":"u","chatId":1})", R"({"udid":"u","chatId":1,"fromMs":null,"toMs":5})"}) {
    // The first row leaves both bounds out; the second passes null for one and a number for the
    // other. error_of also expects the command to fail, so it must fail for some other reason, and
    // the check is that the text doesn't mention invalid arguments.
    const auto error = error_of("estimate_summary", arguments);
    EXPECT_EQ(error.find("invalid args"), std::string::npos) << error;
  }
}

// A bytes payload has no keys to look up. It gets its own wording, so the caller can tell a wrong
// kind of payload from a key that was left out.
TEST_F(DispatcherTest, BytesPayloadIsRejectedEvenForOptionalArguments) {
  auto answered = call("create_group", host::RawPayload{"\x01\x02"});
  ASSERT_TRUE(answered);
  EXPECT_EQ(
      util::parse_json(answered->answer.json)->get<std::string>(),
      "invalid args `name` for command `create_group`: command create_group expected a value for key name but the "
      "IPC call used a bytes payload");
}

// Bad arguments do not make the dispatch itself fail: the name is known, so the call is accepted
// and the error arrives through the callback. It comes from another thread, unlike the app_info
// answer, which arrives on the caller's.
TEST_F(DispatcherTest, TaskArgumentErrorIsDeliveredByTheTask) {
  auto answered = call("list_chats", Json::object());
  ASSERT_TRUE(answered);
  EXPECT_FALSE(answered->answer.ok);
  EXPECT_NE(answered->thread, std::this_thread::get_id()) << "a task command answers from its task";
}

TEST_F(DispatcherTest, CancelAiSummaryIncrementsTheCounterEachTime) {
  // A reference into the app's own state, so the later load sees what the commands changed. A copy
  // would keep the old number.
  auto& control = app.handle.state<AiControl>();
  // The starting value is read instead of assumed, which keeps the check relative.
  const auto before = control.generation.load();
  ASSERT_TRUE(call("cancel_ai_summary"));
  auto second = call("cancel_ai_summary");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->answer.json, "null");
  // Two calls must add exactly two, so a second cancel is not folded into the first. Both answers
  // have been received by now, so the increments have already happened.
  EXPECT_EQ(control.generation.load(), before + 2);
}

// This command reports failure as an object with kind, message and retryable, where the argument
// errors above are plain strings. Code that shows errors has to handle both shapes.
TEST_F(DispatcherTest, RunBackupFailsWithARecord) {
  auto answered = call("run_backup", *util::parse_json(R"({"udid":"u"})"));
  ASSERT_TRUE(answered);
  EXPECT_FALSE(answered->answer.ok);
  auto error = *util::parse_json(answered->answer.json);
  // Stops here if the error is not an object, because the key checks below make sense only for
  // one.
  ASSERT_TRUE(error.is_object());
  EXPECT_TRUE(error.contains("kind") && error.contains("message") && error.contains("retryable"));
}

// Cancelling when there is nothing to cancel counts as success with a null result, so a caller
// needs no check beforehand.
TEST_F(DispatcherTest, CancelBackupWithNothingRunningAnswersNull) {
  auto answered = call("cancel_backup");
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->answer.ok);
  EXPECT_EQ(answered->answer.json, "null");
}

}  // namespace
}  // namespace vlm::app
