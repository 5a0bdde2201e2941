// The group commands end to end: vlm-invoke runs a session of requests through the real dispatcher
// in a child process whose configuration folder is the test's; the concurrent case dispatches in
// process.

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "app/dispatcher.hpp"
#include "groups/groups_file.hpp"
#include "groups_test_support.hpp"
#include "support/invoke_session.hpp"
#include "util/json.hpp"

namespace vlm::groups {
namespace {

namespace fs = std::filesystem;

using testing::GroupsSandbox;

// One vlm-invoke process over all requests, in order; the answers are the envelopes.
std::vector<Json> invoke_session(const GroupsSandbox& sandbox,
                                 const std::vector<std::pair<std::string, Json>>& requests) {
  // The sandbox root is handed to the child process, so files a test wrote there beforehand are
  // the state its commands start from.
  auto run = vlm::testing::invoke_lines(VLM_INVOKE, sandbox.root(), vlm::testing::request_lines(requests));
  std::vector<Json> answers;
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns one.
  EXPECT_TRUE(run && run->exit.exit_code == 0) << (run ? run->exit.standard_error : std::string("not started"));
  if (!run) return answers;
  answers = std::move(run->answers);
  EXPECT_EQ(answers.size(), requests.size()) << run->exit.standard_output;
  // Pads a short reply with null values, so that callers can index an answer for each request
  // after the count mismatch has been reported.
  answers.resize(requests.size());
  return answers;
}

// The two envelope shapes the dispatcher answers with, built here so that whole answers can be
// compared, extra or absent keys included.
Json ok(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }
Json error(std::string text) { return Json{{"ok", false}, {"error", std::move(text)}}; }

Json stored(std::string id, std::string name, std::string color, std::string icon, std::string note,
            std::vector<std::string> handles, std::vector<std::string> guids, std::vector<std::string> udids) {
  // Filled by position, and all the strings and lists share a type: reordering the members of
  // Group would still compile but put values in the wrong fields. Converting through Group gives
  // the same keys as the commands write.
  Group made{std::move(id),   std::move(name),    std::move(color), std::move(icon),
             std::move(note), std::move(handles), std::move(guids), std::move(udids)};
  return Json(made);
}

// The steps share one process and one file, so each starts from what the earlier ones left.
// Answers that are fixed are compared in a loop; those with generated ids or whole group lists are
// checked afterwards by position.
TEST(GroupCommands, EditingSession) {
  GroupsSandbox sandbox;
  // Neither name is exactly "Group 1": one differs in case, the other has a leading blank. The
  // first automatic name may therefore still be "Group 1". Absent fields must come back as empty
  // ones.
  sandbox.write(sandbox.groups_file(), R"({"groups":[
    {"id":"s1","name":"group 1","color":"red","note":"old note","handles":["h1","h9"]},
    {"id":"s2","name":" Group 1","color":"red"}]})");

  struct Step {
    const char* what;
    std::string command;
    Json arguments;
    std::optional<Json> answer;  // none: checked below
  };
  // Commands with nothing to return still answer with a value key, holding null.
  const std::optional<Json> nothing = ok(Json(nullptr));
  // The checks below address steps by index, 0 to 15, so inserting or moving one means renumbering
  // them.
  const std::vector<Step> steps = {
      {"blank name beside group 1 and ' Group 1'", "create_group", {{"name", ""}, {"color", "red"}}, std::nullopt},
      {"a given name", "create_group", {{"name", "Group 3"}, {"color", "red"}}, std::nullopt},
      {"the gap between Group 1 and Group 3", "create_group", {{"name", " \t "}, {"color", "red"}}, std::nullopt},
      {"trimmed name, colour kept, null icon, no note",
       "create_group",
       {{"name", " Trip\xC2\xA0"}, {"color", "  sea blue "}, {"icon", nullptr}},
       std::nullopt},
      {"no colour", "create_group", {{"name", "x"}}, std::nullopt},
      {"blank name before an unknown id",
       "update_group",
       {{"group", {{"id", "nope"}, {"name", " "}, {"color", "x"}}}},
       error("A group needs a name.")},
      {"unknown id",
       "update_group",
       {{"group", {{"id", "nope"}, {"name", "X"}, {"color", "x"}}}},
       error("That group no longer exists.")},
      {"rename, clear the note, lists ignored",
       "update_group",
       {{"group",
         {{"id", "s1"}, {"name", " Renamed "}, {"color", "green"}, {"icon", "i"}, {"note", ""}, {"handles", {"zzz"}}}}},
       nothing},
      {"null icon refused",
       "update_group",
       {{"group", {{"id", "s1"}, {"name", "X"}, {"color", "x"}, {"icon", nullptr}}}},
       std::nullopt},
      {"unknown id deleted", "delete_group", {{"id", "unknown"}}, nothing},
      {"handles move in, repeated once",
       "assign_chat",
       {{"groupId", "s2"}, {"handles", {"h1", "h2", "h2"}}, {"groupGuid", "G1"}, {"deviceUdid", "U1"}},
       std::nullopt},
      {"a held handle moves to the end, UDID once",
       "assign_chat",
       {{"groupId", "s2"}, {"handles", {"h1"}}, {"groupGuid", nullptr}, {"deviceUdid", "U1"}},
       std::nullopt},
      {"a GUID alone; the old group keeps its UDID",
       "assign_chat",
       {{"groupId", "s1"}, {"handles", Json::array()}, {"groupGuid", "G1"}, {"deviceUdid", "U2"}},
       std::nullopt},
      {"unknown target changes nothing",
       "assign_chat",
       {{"groupId", "missing"}, {"handles", {"h2"}}, {"groupGuid", "G1"}, {"deviceUdid", "U3"}},
       error("That group no longer exists.")},
      {"out of every group",
       "assign_chat",
       {{"groupId", nullptr}, {"handles", {"h2"}}, {"deviceUdid", "U9"}},
       std::nullopt},
      {"the end state", "list_groups", Json::object(), std::nullopt},
  };
  std::vector<std::pair<std::string, Json>> requests;
  for (const auto& step : steps) requests.emplace_back(step.command, step.arguments);
  const auto answers = invoke_session(sandbox, requests);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].answer) {
      EXPECT_EQ(answers[i], *steps[i].answer) << steps[i].what;
    }
  }

  // Unwraps the value of a step that must have succeeded; a refusal is reported with the step's
  // description and the raw answer.
  const auto value = [&](std::size_t i) -> Json {
    EXPECT_TRUE(answers[i].value("ok", false)) << steps[i].what << ": " << answers[i].dump();
    return answers[i].value("value", Json());
  };
  const Json first = value(0);
  EXPECT_EQ(first["name"], "Group 1");
  EXPECT_TRUE(first["id"].get<std::string>().starts_with("g")) << first;
  // The id's last part counts creations in this session, -0 and then -1, which holds only because
  // one process serves all the requests.
  EXPECT_TRUE(first["id"].get<std::string>().ends_with("-0")) << first;
  EXPECT_TRUE(value(1)["id"].get<std::string>().ends_with("-1"));
  // "Group 1" and "Group 3" are taken by now, so the lowest free number is 2.
  EXPECT_EQ(value(2)["name"], "Group 2");
  const Json trip = value(3);
  // The id is generated, so it is copied from the answer; the rest is fixed. The name loses its
  // blanks, no-break space included, the colour keeps its own, and the null icon becomes an empty
  // string.
  EXPECT_EQ(trip, stored(trip["id"], "Trip", "  sea blue ", "", "", {}, {}, {}));
  EXPECT_NE(answers[4].value("error", "").find("color"), std::string::npos) << answers[4];
  // Creating a group accepts a null icon, but updating one does not; the refused update must not
  // touch s1, which is still "Renamed" in the next check.
  EXPECT_FALSE(answers[8].value("ok", true)) << answers[8];

  // assign_chat answers with the full list in file order. Handle h1 has left s1, and "zzz" from
  // the earlier update is not there, since an update does not change the lists.
  EXPECT_EQ(value(10)[0], stored("s1", "Renamed", "green", "i", "", {"h9"}, {}, {}));
  EXPECT_EQ(value(10)[1], stored("s2", " Group 1", "red", "", "", {"h1", "h2"}, {"G1"}, {"U1"}));
  // Assigning a handle removes it everywhere before appending it, so {h1, h2} becomes {h2, h1}.
  // The null GUID leaves G1 in place, and U1 is not added twice.
  EXPECT_EQ(value(11)[1], stored("s2", " Group 1", "red", "", "", {"h2", "h1"}, {"G1"}, {"U1"}));
  // The GUID moves to s1 along with the new UDID U2, while s2 loses G1 but keeps U1.
  const Json s1_final = stored("s1", "Renamed", "green", "i", "", {"h9"}, {"G1"}, {"U2"});
  EXPECT_EQ(value(12)[0], s1_final);
  EXPECT_EQ(value(12)[1], stored("s2", " Group 1", "red", "", "", {"h2", "h1"}, {}, {"U1"}));
  // The step before this one named an unknown group and must not have removed h2. Here h2 leaves
  // with no group to go to, and U9 is recorded on neither of the stored groups.
  const Json s2_final = stored("s2", " Group 1", "red", "", "", {"h1"}, {}, {"U1"});
  EXPECT_EQ(value(14)[1], s2_final);

  const Json end = value(15);
  // Two stored groups and four created ones; the creation without a colour added none. The
  // assertion also keeps the indexing below in range.
  ASSERT_EQ(end.size(), 6u) << end;
  EXPECT_EQ(end[0], s1_final);
  EXPECT_EQ(end[1], s2_final);
  EXPECT_EQ(end[2], first);
  EXPECT_EQ(end[5], trip);
  // What the page saw is what the file holds.
  EXPECT_EQ(GroupsSandbox::bytes_of(sandbox.groups_file()), util::to_pretty_json(Json{{"groups", end}}));
}

TEST(GroupCommands, InvalidFileIsKeptAndUnreadableFileRefused) {
  GroupsSandbox invalid;
  // The group lacks its name and colour, so the JSON parses but the file is invalid. The trailing
  // CRLF shows whether the copy is kept byte for byte.
  const std::string broken = "{\"groups\": [ {\"id\": \"a\"} ]}\r\n";
  invalid.write(invalid.groups_file(), broken);
  auto answers =
      invoke_session(invalid, {{"list_groups", Json::object()}, {"create_group", {{"name", "New"}, {"color", "red"}}}});
  // Listing an invalid file gives an empty list, not an error, and the following creation succeeds
  // after the old content is set aside.
  EXPECT_EQ(answers[0], ok(Json::array()));
  EXPECT_TRUE(answers[1].value("ok", false)) << answers[1];
  EXPECT_EQ(GroupsSandbox::bytes_of(invalid.invalid_copy()), broken);

  GroupsSandbox unreadable;
  fs::create_directories(unreadable.groups_file());
  // A usable older file lies beside the unreadable one: it must not be read as a fallback, or
  // group "old" would appear in the answers below.
  const std::string legacy = R"({"clients":[{"id":"old","name":"Old","color":"red"}]})";
  unreadable.write(unreadable.legacy_file(), legacy);
  answers = invoke_session(unreadable, {{"create_group", {{"name", "New"}, {"color", "red"}}},
                                        {"assign_chat", {{"groupId", nullptr}, {"handles", {"h"}}}},
                                        {"delete_group", {{"id", "old"}}},
                                        {"list_groups", Json::object()},
                                        {"group_conversations", {{"groupId", "old"}}}});
  // The three commands that change groups must fail, because saving would replace a file whose
  // content is unknown; the two that only read answer as if there were no groups.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(answers[i].value("ok", true)) << answers[i];
    EXPECT_TRUE(answers[i].value("error", "").starts_with("Unable to read groups: ")) << answers[i];
  }
  EXPECT_EQ(answers[3], ok(Json::array()));
  EXPECT_EQ(answers[4], ok(Json{{"conversations", Json::array()}, {"locked", Json::array()}}));
  EXPECT_TRUE(fs::is_directory(unreadable.groups_file()));
  EXPECT_TRUE(fs::is_empty(unreadable.groups_file()));
  EXPECT_EQ(GroupsSandbox::bytes_of(unreadable.legacy_file()), legacy);
}

// With no backups to search, a known group and an unknown one give the same empty answer, while
// leaving out the id is an error.
TEST(GroupCommands, GroupConversationsAnswers) {
  GroupsSandbox sandbox;
  sandbox.write(sandbox.groups_file(), R"({"groups":[{"id":"g1","name":"A","color":"red"}]})");
  const Json empty = Json{{"conversations", Json::array()}, {"locked", Json::array()}};
  auto answers = invoke_session(sandbox, {{"group_conversations", {{"groupId", "g1"}}},
                                          {"group_conversations", {{"groupId", "unknown"}}},
                                          {"group_conversations", Json::object()}});
  EXPECT_EQ(answers[0], ok(empty));
  EXPECT_EQ(answers[1], ok(empty));
  EXPECT_FALSE(answers[2].value("ok", true));

  // A default location that is not there fails a known group only.
  sandbox.write_settings({sandbox.root() / "unplugged" / "Velmarinth Backups"});
  // A new process reads the settings just written. The unknown group still gets its empty answer,
  // so the missing location matters only once the group is found.
  answers = invoke_session(
      sandbox, {{"group_conversations", {{"groupId", "g1"}}}, {"group_conversations", {{"groupId", "unknown"}}}});
  EXPECT_TRUE(answers[0].value("error", "").starts_with("Archive location isn't available: ")) << answers[0];
  EXPECT_EQ(answers[1], ok(empty));
}

// Each command reads, changes and saves the same file, so without serialising them one save could
// overwrite another's change and the final counts would fall short.
TEST(GroupCommands, ConcurrentChangesAllSurvive) {
  GroupsSandbox sandbox;
  ASSERT_TRUE(save_groups(sandbox.app(), {testing::group("target", "Target")}));
  constexpr int count = 50;
  std::vector<std::future<host::CommandAnswer>> answers;
  const auto dispatch = [&](std::string name, Json arguments) {
    // Shared with the callback, because the answer may arrive after this lambda has returned; the
    // future is taken before dispatch so that no answer can be missed.
    auto promise = std::make_shared<std::promise<host::CommandAnswer>>();
    answers.push_back(promise->get_future());
    host::CommandCall call;
    call.name = std::move(name);
    call.arguments = std::move(arguments);
    call.respond = [promise](host::CommandAnswer answer) { promise->set_value(std::move(answer)); };
    EXPECT_TRUE(app::dispatch_command(sandbox.app(), std::move(call)));
  };
  // Creations and assignments alternate, 100 commands in all, so both kinds of change compete for
  // the file.
  for (int i = 0; i < count; ++i) {
    const std::string number = std::to_string(i);
    dispatch("create_group", {{"name", std::string("G").append(number)}, {"color", "red"}});
    dispatch("assign_chat", {{"groupId", "target"}, {"handles", {std::string("h").append(number)}}});
  }
  for (auto& answer : answers) {
    // The limit turns an answer that never comes into a failure instead of a hang.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto got = answer.get();
    EXPECT_TRUE(got.ok) << got.json;
  }
  const auto stored_groups = load_groups(sandbox.app());
  ASSERT_EQ(stored_groups.size(), static_cast<std::size_t>(count + 1));
  // The target was stored first and new groups go to the end, so it is still at index 0, now
  // holding h0 to h49.
  EXPECT_EQ(stored_groups[0].handles.size(), static_cast<std::size_t>(count));
  std::set<std::string> ids;
  for (const auto& group : stored_groups) ids.insert(group.id);
  // A set drops duplicates, so equal sizes mean that no two creations were given the same id.
  EXPECT_EQ(ids.size(), stored_groups.size());
}

}  // namespace
}  // namespace vlm::groups
