// The ten location commands end to end: vlm-invoke runs each through the real dispatcher in a
// child process whose home, configuration and temporary folders are the test's own.

#include <unistd.h>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/invoke_session.hpp"
#include "support/temp_tree.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"

namespace vlm::archive {
namespace {

namespace fs = std::filesystem;

// Runs location commands one process at a time and checks both what they print and what they leave
// on disk. The fixture's invoke() points the child at a temporary tree, takes the last line of its
// output and returns it parsed as an Answer. Because a child ends with its command, whatever one
// command passes to the next goes through the settings file and the folders in that tree. The
// tests therefore build up state by a sequence of commands, and expect_locations() reads it back
// through another one.
struct Answer {
  std::string line;  // the envelope as printed
  Json envelope;
  bool ok() const { return envelope.value("ok", false); }
  // Refers into this Answer, so on a temporary returned by invoke() it can be used only within the
  // same expression. A missing key throws, which fails the test instead of passing a null on.
  const Json& value() const { return envelope.at("value"); }
  std::string error() const { return envelope.at("error").get<std::string>(); }
};

// Gives each test its own folder tree, so locations and settings do not carry over from one test
// to another.
class StorageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"home", "config", "tmp"}) fs::create_directories(temp / name);
  }

  // Starts one child for the command and turns its output into an Answer, checking on the way that
  // the exit code agrees with the envelope: 0 when ok is true, otherwise 1.
  Answer invoke(const std::string& command, const Json& arguments = Json::object()) {
    const auto run = vlm::testing::invoke_command(VLM_INVOKE, command, arguments,
                                                  {.timeout = std::chrono::seconds(30),
                                                   .environment = {{"HOME", home.string()},
                                                                   {"XDG_CONFIG_HOME", (temp / "config").string()},
                                                                   {"TMPDIR", (temp / "tmp").string()}}});
    // EXPECT followed by a return, because an ASSERT can leave only a function that returns
    // nothing.
    EXPECT_TRUE(run.has_value());
    if (!run) return {};
    std::string out = run->exit.standard_output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // Output before the envelope is skipped. With the final newlines already removed,
    // "note\n{...}" has its last newline at 4, so the text from 5 on is taken. Had the final
    // newline stayed, this would be an empty string.
    const auto last_line = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    auto parsed = util::parse_json(last_line);
    EXPECT_TRUE(parsed) << run->exit.standard_output << run->exit.standard_error;
    if (!parsed) return {};
    EXPECT_EQ(run->exit.exit_code, parsed->value("ok", false) ? 0 : 1);
    return {last_line, *parsed};
  }

  fs::path folder(const std::string& name) const {
    fs::create_directories(temp / name);
    return temp / name;
  }
  // Commands that take "dir" get the chosen folder, but what they record is this subfolder of it,
  // and that is the value to pass as "root".
  static std::string root_of(const fs::path& dir) { return (dir / "Velmarinth Backups").string(); }
  fs::path settings_file() const { return temp / "config" / "com.velmarinth.app" / "settings.json"; }
  // The marker for a missing file cannot be confused with an empty file or with JSON.
  std::string settings_bytes() const {
    auto bytes = util::read_file(settings_file());
    return bytes ? *bytes : std::string("<none>");
  }

  // root, connected, is_default; free bytes checked for presence.
  void expect_locations(const std::vector<std::tuple<std::string, bool, bool>>& expected) {
    const Answer listed = invoke("list_locations");
    ASSERT_TRUE(listed.ok()) << listed.line;
    // The loop below indexes the list by the expected positions, so the sizes have to match first.
    ASSERT_EQ(listed.value().size(), expected.size()) << listed.line;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const Json& item = listed.value()[i];
      const auto& [root, connected, is_default] = expected[i];
      std::vector<std::string> keys;
      for (const auto& [key, value] : item.items()) keys.push_back(key);
      // The vector comparison makes the order of the keys part of the check, not just their
      // presence.
      EXPECT_EQ(keys, (std::vector<std::string>{"root", "connected", "is_default", "free_bytes"}));
      EXPECT_EQ(item["root"], root);
      EXPECT_EQ(item["connected"], connected) << root;
      EXPECT_EQ(item["is_default"], is_default) << root;
      // The amount depends on the machine's disk, so only its kind is checked: a number for a
      // connected location and none for a missing one.
      EXPECT_EQ(item["free_bytes"].is_number_unsigned(), connected) << listed.line;
    }
  }

  // The order of these three members matters, since they are initialized from top to bottom and
  // each path is built from the one before.
  vlm::testing::TempTree tree_{"vlm-storage"};
  fs::path temp = tree_.path();
  // Left changeable because invoke() reads it at each call, which lets a test give the child a
  // different home.
  fs::path home = temp / "home";  // HOME of the child
};

// The first location added becomes the default and later ones do not take it over, in contrast to
// set_storage_dir further down.
TEST_F(StorageCommands, AddChooseAndForgetTheDefault) {
  const fs::path a = folder("A"), b = folder("B"), c = folder("C");
  EXPECT_EQ(invoke("add_location", {{"dir", a.string()}}).line, R"({"ok":true,"value":null})");
  EXPECT_TRUE(invoke("add_location", {{"dir", b.string()}}).ok());
  EXPECT_TRUE(invoke("add_location", {{"dir", a.string()}}).ok());  // already there: unchanged
  expect_locations({{root_of(a), true, true}, {root_of(b), true, false}});

  // set_storage_dir appends and always takes the default.
  const Answer info = invoke("set_storage_dir", {{"dir", c.string()}});
  ASSERT_TRUE(info.ok()) << info.line;
  // Ends just before the number of free bytes, which differs from run to run. The path goes
  // through the JSON writer so that it is quoted as in the reply.
  const std::string prefix =
      R"({"ok":true,"value":{"path":)" + util::to_compact_json(Json(root_of(c))) + R"(,"missing":false,"free_bytes":)";
  EXPECT_TRUE(info.line.starts_with(prefix)) << info.line;
  EXPECT_TRUE(info.value()["free_bytes"].is_number_unsigned());
  expect_locations({{root_of(a), true, false}, {root_of(b), true, false}, {root_of(c), true, true}});
  EXPECT_EQ(invoke("get_storage_info").value()["path"], root_of(c));

  // Forgetting the default hands it to the first remaining location; no folder is touched.
  EXPECT_EQ(invoke("forget_location", {{"root", root_of(c)}}).line, R"({"ok":true,"value":null})");
  expect_locations({{root_of(a), true, true}, {root_of(b), true, false}});
  EXPECT_TRUE(fs::is_directory(root_of(c)));
  EXPECT_TRUE(invoke("forget_location", {{"root", root_of(a)}}).ok());
  EXPECT_TRUE(invoke("forget_location", {{"root", root_of(b)}}).ok());
  expect_locations({});
  // With the last location gone, the default is left out of the file as well.
  EXPECT_EQ(settings_bytes(), "{\n  \"locations\": []\n}");
  // Forgetting what is not there still saves, and succeeds.
  EXPECT_TRUE(invoke("forget_location", {{"root", "/nowhere"}}).ok());
}

TEST_F(StorageCommands, FoldersThatCannotBeLocations) {
  const fs::path file = temp / "a-file";
  ASSERT_TRUE(util::write_file_atomic(file, "x"));
  const fs::path blocked = folder("blocked");
  // A folder under the name of the file used to test writing makes that test fail with "Is a
  // directory", even for root, who is not held back by permission bits.
  fs::create_directories(blocked / ".velmarinth-write-test");
  const fs::path occupied = folder("occupied");
  // Here the chosen folder is writable, but a file already has the name of the subfolder to be
  // made, so the failure comes one step later with another message.
  ASSERT_TRUE(util::write_file_atomic(occupied / "Velmarinth Backups", "x"));

  for (const char* command : {"add_location", "set_storage_dir"}) {
    EXPECT_EQ(invoke(command, {{"dir", file.string()}}).error(), "Not a folder: " + file.string());
    EXPECT_EQ(invoke(command, {{"dir", (temp / "missing").string()}}).error(),
              "Not a folder: " + (temp / "missing").string());
    EXPECT_EQ(invoke(command, {{"dir", blocked.string()}}).error(),
              "That location isn't writable: Is a directory (os error 21)");
    EXPECT_TRUE(invoke(command, {{"dir", occupied.string()}}).error().starts_with("Couldn't create the folder: "));
  }
  // Root may write regardless of the permission bits, so this case would not fail for it.
  if (::geteuid() != 0) {
    const fs::path read_only = folder("read-only");
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(invoke("add_location", {{"dir", read_only.string()}}).error(),
              "That location isn't writable: Permission denied (os error 13)");
  }
  // Nothing was recorded.
  EXPECT_EQ(settings_bytes(), "<none>");
}

// Assignments are stored apart from the list of locations. Making one requires a listed root, but
// forgetting that root later leaves the assignment standing.
TEST_F(StorageCommands, PerDeviceAssignment) {
  const fs::path a = folder("A"), b = folder("B");
  ASSERT_TRUE(invoke("add_location", {{"dir", a.string()}}).ok());
  ASSERT_TRUE(invoke("add_location", {{"dir", b.string()}}).ok());

  EXPECT_EQ(invoke("list_device_locations").line, R"({"ok":true,"value":{}})");
  EXPECT_TRUE(invoke("set_device_location", {{"udid", "UDID-1"}, {"root", root_of(b)}}).ok());
  EXPECT_TRUE(invoke("set_device_location", {{"udid", "UDID-2"}, {"root", root_of(a)}}).ok());
  EXPECT_TRUE(invoke("set_device_location", {{"udid", "UDID-2"}, {"root", root_of(b)}}).ok());  // replaces
  // A braced list of key and value pairs becomes a JSON object here, not an array of arrays.
  EXPECT_EQ(invoke("list_device_locations").value(), (Json{{"UDID-1", root_of(b)}, {"UDID-2", root_of(b)}}));

  // Roots must match a location byte for byte.
  std::string upper = root_of(b);
  // Turns "Backups" into "BackupS". The loop also tries the chosen folder without its subfolder
  // and an empty root, and each has to be refused.
  upper.back() = 'S';
  for (const auto& root : {upper, b.string(), std::string()}) {
    EXPECT_EQ(invoke("set_device_location", {{"udid", "UDID-3"}, {"root", root}}).error(),
              "That location isn't in the library.");
    EXPECT_EQ(invoke("set_default_location", {{"root", root}}).error(), "That location isn't in the library.");
  }
  EXPECT_TRUE(invoke("set_default_location", {{"root", root_of(b)}}).ok());
  expect_locations({{root_of(a), true, false}, {root_of(b), true, true}});

  // Forgetting a location keeps the devices assigned to it.
  ASSERT_TRUE(invoke("forget_location", {{"root", root_of(b)}}).ok());
  EXPECT_EQ(invoke("list_device_locations").value(), (Json{{"UDID-1", root_of(b)}, {"UDID-2", root_of(b)}}));

  EXPECT_TRUE(invoke("clear_device_location", {{"udid", "UDID-1"}}).ok());
  EXPECT_TRUE(invoke("clear_device_location", {{"udid", "UDID-2"}}).ok());
  EXPECT_EQ(invoke("clear_device_location", {{"udid", "never-assigned"}}).line, R"({"ok":true,"value":null})");
  EXPECT_EQ(invoke("list_device_locations").line, R"({"ok":true,"value":{}})");
  // Clearing both devices removes the device map from the file, and forgetting B, the default at
  // that point, has handed the default back to A.
  EXPECT_EQ(settings_bytes(), "{\n  \"locations\": [\n    " + util::to_compact_json(Json(root_of(a))) +
                                  "\n  ],\n  \"default_location\": " + util::to_compact_json(Json(root_of(a))) + "\n}");
}

TEST_F(StorageCommands, UnpluggedLocation) {
  const fs::path a = folder("A"), b = folder("B");
  ASSERT_TRUE(invoke("add_location", {{"dir", a.string()}}).ok());
  ASSERT_TRUE(invoke("add_location", {{"dir", b.string()}}).ok());
  // Removing the chosen folder along with its subfolder stands in for a drive that is gone.
  fs::remove_all(a);
  // A stays the default although B is available, and the storage info below likewise reports A as
  // missing instead of switching to B.
  expect_locations({{root_of(a), false, true}, {root_of(b), true, false}});
  EXPECT_EQ(invoke("get_storage_info").line, R"({"ok":true,"value":{"path":)" +
                                                 util::to_compact_json(Json(root_of(a))) +
                                                 R"(,"missing":true,"free_bytes":null}})");
}

// Nothing has been added beforehand: asking for the storage info creates the folder in the child's
// home and records it as the default location.
TEST_F(StorageCommands, StorageInfoSetsUpAFirstLocation) {
  const Answer info = invoke("get_storage_info");
  ASSERT_TRUE(info.ok()) << info.line;
  EXPECT_EQ(info.value()["path"], root_of(home));
  EXPECT_EQ(info.value()["missing"], false);
  EXPECT_TRUE(info.value()["free_bytes"].is_number_unsigned());
  EXPECT_TRUE(fs::is_directory(root_of(home)));
  expect_locations({{root_of(home), true, true}});
}

TEST_F(StorageCommands, StorageInfoWhenNoLocationCanBeHad) {
  const fs::path file = temp / "a-file";
  ASSERT_TRUE(util::write_file_atomic(file, "x"));
  // The home is now a file, so no folder can be made in it. The command still succeeds, with null
  // as its value, and the listing after it shows that nothing was recorded.
  home = file;
  EXPECT_EQ(invoke("get_storage_info").line, R"({"ok":true,"value":null})");
  EXPECT_EQ(invoke("list_locations").line, R"({"ok":true,"value":[]})");
}

TEST_F(StorageCommands, AnInvalidSettingsFileIsKeptBeforeTheFirstSave) {
  const std::string invalid = R"({"locations":["/my/drive/Velmarinth Backups"],"locations":[]})";
  // No command has run yet, so the application's configuration folder has to be made before the
  // file can be put there.
  fs::create_directories(settings_file().parent_path());
  ASSERT_TRUE(util::write_file_atomic(settings_file(), invalid));
  EXPECT_EQ(invoke("list_locations").line, R"({"ok":true,"value":[]})");
  EXPECT_EQ(settings_bytes(), invalid);
  ASSERT_TRUE(invoke("add_location", {{"dir", folder("A").string()}}).ok());
  EXPECT_EQ(*util::read_file(settings_file().string() + ".invalid"), invalid);
  // The path named in the unreadable file is not recovered into the new settings; the kept copy is
  // where it can still be found.
  expect_locations({{root_of(temp / "A"), true, true}});
}

TEST_F(StorageCommands, ArgumentsAndHints) {
  EXPECT_EQ(invoke("add_location").error(),
            "invalid args `dir` for command `add_location`: command add_location missing required key dir");
  EXPECT_EQ(invoke("set_device_location", {{"udid", 5}, {"root", "x"}}).error(),
            "invalid args `udid` for command `set_device_location`: invalid type: integer `5`, expected a string");
  // The udid is valid this time, so the complaint is about the second argument.
  EXPECT_EQ(
      invoke("set_device_location", {{"udid", "U"}}).error(),
      "invalid args `root` for command `set_device_location`: command set_device_location missing required key root");
  // The text after the service's name in the folder does not prevent the match, and the reply is
  // the bare name. The test creates neither of the two folders.
  EXPECT_EQ(invoke("cloud_sync_hint", {{"dir", "/home/me/Dropbox (Personal)"}}).line,
            R"({"ok":true,"value":"Dropbox"})");
  EXPECT_EQ(invoke("cloud_sync_hint", {{"dir", "/media/usb"}}).line, R"({"ok":true,"value":null})");
}

}  // namespace
}  // namespace vlm::archive
