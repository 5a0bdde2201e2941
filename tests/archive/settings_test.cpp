// settings.json: strict reading, the one-time migration, the exact writer, and saving that never
// loses the user's file.

#include <algorithm>

#include <gtest/gtest.h>

#include "archive/locations.hpp"
#include "archive/settings.hpp"
#include "storage_env.hpp"

namespace vlm::archive {
namespace {

using testing::StorageTest;
namespace fs = std::filesystem;

// Tests the settings code at two levels. The table tests pass text straight to parse_settings and
// encode_settings, while the fixture tests call load_settings, save_settings and the location
// commands against a real settings.json and then look at the bytes on disk. Loading falls back to
// a default record when the file does not read, so the save tests check that such a file survives
// under the name settings.json.invalid. The engine record defined here is the expected value in
// the parse table and an input in the encode table.
const AiEngineCfg engine{"cloud", "anthropic", "https://models.example/ai", "claude-haiku-4-5"};
// Must name the same four values as the record above, because the "every key" row parses this text
// and expects that record. The encode table spells the values out again with indentation, so a
// changed value has to be changed there too.
constexpr const char* engine_json =
    R"({"kind":"cloud","provider":"anthropic","base_url":"https://models.example/ai","model":"claude-haiku-4-5"})";

// One row of the parse table. The name goes into the failure message, since the rows share a
// single test and would otherwise be hard to tell apart.
struct ReadCase {
  const char* name;
  std::string text;
  std::optional<Settings> expected;  // none: the text is invalid
};

// Pins down which departures are tolerated. A null counts as absent for the three optional keys
// but is an error for locations and device_locations. Unknown keys are skipped at the top level
// and inside the engine, while a repeated key makes the whole text invalid at either level and
// among the devices. One bad part rejects the document: a single number in the locations list
// loses the good path beside it as well.
TEST(ParseSettings, Table) {
  const ReadCase cases[] = {
      // valid input
      {"empty object", "{}", Settings{}},
      {"every key",
       std::string(R"({"locations":["/a","/b"],"default_location":"/b","device_locations":{"U1":"/a"},"ai_engine":)") +
           engine_json + "}",
       Settings{.locations = {"/a", "/b"},
                .default_location = "/b",
                .device_locations = {{"U1", "/a"}},
                .ai_engine = engine}},
      {"older single folder", R"({"storage_dir":"/old"})", Settings{.storage_dir = "/old"}},
      {"nulls for the optionals", R"({"storage_dir":null,"default_location":null,"ai_engine":null})", Settings{}},
      {"unknown keys ignored", R"({"locations":["/a"],"theme":{"x":[1,2]},"version":3})",
       Settings{.locations = {"/a"}}},
      {"extra key inside the engine ignored",
       R"({"ai_engine":{"kind":"k","provider":"p","base_url":"u","model":"m","temperature":1}})",
       Settings{.ai_engine = AiEngineCfg{"k", "p", "u", "m"}}},
      {"keys in any order", R"({"default_location":"/a","locations":["/a"]})",
       Settings{.locations = {"/a"}, .default_location = "/a"}},
      {"non-ASCII text",
       "{\"locations\":[\"/m\xC3\xA9"
       "dia/\\u00e9\"]}",
       Settings{.locations = {"/m\xC3\xA9"
                              "dia/\xC3\xA9"}}},
      {"white space around", " \n{}\n ", Settings{}},
      // a key given twice
      {"duplicate top-level key", R"({"locations":["/a"],"locations":["/b"]})", std::nullopt},
      {"duplicate device", R"({"device_locations":{"U":"/a","U":"/b"}})", std::nullopt},
      {"duplicate key in the engine",
       R"({"ai_engine":{"kind":"k","kind":"k","provider":"p","base_url":"u","model":"m"}})", std::nullopt},
      // wrong types
      {"locations a text", R"({"locations":"/a"})", std::nullopt},
      {"locations null", R"({"locations":null})", std::nullopt},
      {"a location a number", R"({"locations":["/a",7]})", std::nullopt},
      {"default a number", R"({"default_location":1})", std::nullopt},
      {"storage_dir a list", R"({"storage_dir":["/a"]})", std::nullopt},
      {"device_locations a list", R"({"device_locations":["/a"]})", std::nullopt},
      {"device_locations null", R"({"device_locations":null})", std::nullopt},
      {"a device's root a number", R"({"device_locations":{"U":5}})", std::nullopt},
      {"the document an array", R"([["/a"]])", std::nullopt},
      {"the document a text", R"("/a")", std::nullopt},
      // an engine record its reader rejects
      {"engine without kind", R"({"ai_engine":{"provider":"p","base_url":"u","model":"m"}})", std::nullopt},
      {"engine without model", R"({"ai_engine":{"kind":"k","provider":"p","base_url":"u"}})", std::nullopt},
      {"engine kind a number", R"({"ai_engine":{"kind":1,"provider":"p","base_url":"u","model":"m"}})", std::nullopt},
      {"engine a text", R"({"ai_engine":"cloud"})", std::nullopt},
      // not JSON, or not UTF-8
      {"empty file", "", std::nullopt},
      {"syntax error", R"({"locations":["/a",]})", std::nullopt},
      {"truncated", R"({"locations":["/a")", std::nullopt},
      {"trailing data", R"({} {})", std::nullopt},
      {"bad UTF-8 in a text", "{\"locations\":[\"/a\xFF\"]}", std::nullopt},
      {"overlong UTF-8", "{\"locations\":[\"\xC0\xAF\"]}", std::nullopt},
  };
  for (const auto& row : cases) {
    const auto parsed = parse_settings(row.text);
    // Has to be an ASSERT: the comparison below dereferences both sides after testing just one of
    // them, so the two must already agree on whether there is a value. The parser's error is added
    // when an expected record did not parse.
    ASSERT_EQ(parsed.has_value(), row.expected.has_value()) << row.name << (parsed ? "" : ": " + parsed.error());
    if (parsed) {
      EXPECT_EQ(*parsed, *row.expected) << row.name;
    }
  }
}

// The writer's layout is part of the contract: two-space indentation, an empty list on one line,
// no newline at the end, and absent optionals left out instead of written as null. Devices come
// out sorted by key, so the row that gives U2 before U1 expects U1 first.
TEST(EncodeSettings, ExactBytes) {
  const std::pair<Settings, std::string> cases[] = {
      {Settings{}, "{\n  \"locations\": []\n}"},
      // storage_dir is never written; an empty device map is left out
      {Settings{.storage_dir = "/old", .locations = {"/a"}, .default_location = "/a"},
       "{\n  \"locations\": [\n    \"/a\"\n  ],\n  \"default_location\": \"/a\"\n}"},
      {Settings{.locations = {"/a", "/b"},
                .default_location = "/b",
                .device_locations = {{"U2", "/b"}, {"U1", "/a"}},
                .ai_engine = engine},
       "{\n"
       "  \"locations\": [\n    \"/a\",\n    \"/b\"\n  ],\n"
       "  \"default_location\": \"/b\",\n"
       "  \"device_locations\": {\n    \"U1\": \"/a\",\n    \"U2\": \"/b\"\n  },\n"
       "  \"ai_engine\": {\n    \"kind\": \"cloud\",\n    \"provider\": \"anthropic\",\n"
       "    \"base_url\": \"https://models.example/ai\",\n    \"model\": \"claude-haiku-4-5\"\n  }\n"
       "}"},
      // only the quotation mark, backslash and control characters are escaped
      {Settings{.locations = {"C:\\Users\\\xC3\xA9\"/\t"}},
       "{\n  \"locations\": [\n    \"C:\\\\Users\\\\\xC3\xA9\\\"/\\t\"\n  ]\n}"},
      {Settings{.ai_engine = engine},
       "{\n  \"locations\": [],\n  \"ai_engine\": {\n    \"kind\": \"cloud\",\n    \"provider\": \"anthropic\",\n"
       "    \"base_url\": \"https://models.example/ai\",\n    \"model\": \"claude-haiku-4-5\"\n  }\n}"},
  };
  for (const auto& [settings, bytes] : cases) {
    const auto encoded = encode_settings(settings);
    // Stops before the dereference below when encoding failed, and shows the encoder's reason.
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(*encoded, bytes);
    // What is written reads back as the same record, less the older key.
    Settings expected = settings;
    // The second row sets storage_dir to "/old", which the writer drops, so the record read back
    // can match only once the key is cleared here. For the other rows this changes nothing.
    expected.storage_dir.reset();
    // Comparing the result with a plain record also fails when the result holds an error, so no
    // separate check for success is needed.
    EXPECT_EQ(parse_settings(*encoded), expected);
  }
}

// The byte FF cannot occur in UTF-8. The encoder has to report that through its result, and only
// the start of the message is fixed here because the rest gives the detail.
TEST(EncodeSettings, TextThatIsNotUtf8CannotBeSerialized) {
  const auto encoded = encode_settings(Settings{.locations = {"/a\xFF"}});
  ASSERT_FALSE(encoded);
  EXPECT_TRUE(encoded.error().starts_with("Unable to serialize settings: ")) << encoded.error();
}

using LoadSettings = StorageTest;

// One settings file as found on disk, the record that loading it must return, and the bytes that
// must be there afterwards.
struct MigrationCase {
  const char* name;
  const char* file;
  Settings expected;
  std::optional<std::string> rewritten;  // none: the file stays as it was
};

// Rules behind the rows: the older folder is put at the front unless the list already has it, a
// missing default becomes the first location, and an existing default is kept. With storage_dir D,
// locations [A] and default A, the result is [D, A] with A still the default. A rewrite drops
// unknown keys, such as "x" in the engine row, whereas "theme" survives because nothing there
// calls for a rewrite.
TEST_F(LoadSettings, MigrationTable) {
  const MigrationCase cases[] = {
      {"only the older folder", R"({"storage_dir":"D"})", Settings{.locations = {"D"}, .default_location = "D"},
       "{\n  \"locations\": [\n    \"D\"\n  ],\n  \"default_location\": \"D\"\n}"},
      {"older folder already a location, another default",
       R"({"storage_dir":"B","locations":["A","B"],"default_location":"A"})",
       Settings{.locations = {"A", "B"}, .default_location = "A"},
       "{\n  \"locations\": [\n    \"A\",\n    \"B\"\n  ],\n  \"default_location\": \"A\"\n}"},
      {"older folder goes first", R"({"storage_dir":"D","locations":["A"],"default_location":"A"})",
       Settings{.locations = {"D", "A"}, .default_location = "A"},
       "{\n  \"locations\": [\n    \"D\",\n    \"A\"\n  ],\n  \"default_location\": \"A\"\n}"},
      {"no default: the first location", R"({"locations":["A","B"],"device_locations":{"U":"B"}})",
       Settings{.locations = {"A", "B"}, .default_location = "A", .device_locations = {{"U", "B"}}},
       "{\n  \"locations\": [\n    \"A\",\n    \"B\"\n  ],\n  \"default_location\": \"A\",\n  \"device_locations\": "
       "{\n    \"U\": \"B\"\n  }\n}"},
      {"older folder null", R"({"storage_dir":null,"locations":[]})", Settings{}, std::nullopt},
      {"nothing to migrate", R"({"locations":[],"theme":"dark"})", Settings{}, std::nullopt},
      {"a default without locations", R"({"default_location":"A"})", Settings{.default_location = "A"}, std::nullopt},
      {"engine carried",
       R"({"ai_engine":{"model":"m","base_url":"u","provider":"p","kind":"k","x":1},"storage_dir":"D"})",
       Settings{.locations = {"D"}, .default_location = "D", .ai_engine = AiEngineCfg{"k", "p", "u", "m"}},
       "{\n  \"locations\": [\n    \"D\"\n  ],\n  \"default_location\": \"D\",\n  \"ai_engine\": {\n    \"kind\": "
       "\"k\",\n"
       "    \"provider\": \"p\",\n    \"base_url\": \"u\",\n    \"model\": \"m\"\n  }\n}"},
  };
  for (const auto& row : cases) {
    write_settings(row.file);
    EXPECT_EQ(load_settings(app()), row.expected) << row.name;
    // A row without rewritten bytes falls back to its own input, which catches a load that saves
    // when it had nothing to change.
    EXPECT_EQ(settings_bytes(), row.rewritten.value_or(row.file)) << row.name;
    // Once migrated, loading again changes nothing.
    const auto after_first = settings_bytes();
    EXPECT_EQ(load_settings(app()), row.expected) << row.name;
    EXPECT_EQ(settings_bytes(), after_first) << row.name;
  }
}

// A first start is not an error. Loading leaves the configuration folder in place but creates no
// settings file in it.
TEST_F(LoadSettings, NoFileReadsAsDefaultAndWritesNothing) {
  EXPECT_EQ(load_settings(app()), Settings{});
  EXPECT_FALSE(fs::exists(settings_file()));
  EXPECT_TRUE(fs::is_directory(config_dir()));
}

// Loading alone must neither repair the file nor make the .invalid copy. That copy belongs to the
// first save, which is when the user's text would otherwise be lost.
TEST_F(LoadSettings, InvalidFileReadsAsDefaultAndStaysUntouched) {
  const std::string invalid = R"({"locations":["/a"],"locations":["/b"]})";
  write_settings(invalid);
  EXPECT_EQ(load_settings(app()), Settings{});
  EXPECT_EQ(settings_bytes(), invalid);
  EXPECT_FALSE(fs::exists(config_dir() / "settings.json.invalid"));
}

using SaveSettings = StorageTest;

// Each text fails for a different reason: a wrong type, bad UTF-8, an incomplete engine and a
// cut-off document. They run in one folder, so from the second round on a copy from the round
// before is already in the way and has to give place to the newer one.
TEST_F(SaveSettings, KeepsAFileThatDidNotReadBesideBeforeReplacingIt) {
  const std::string invalid_files[] = {
      R"({"locations":["/mine"],"default_location":7})",
      "{\"locations\":[\"/mine\xFF\"]}",
      R"({"locations":["/mine"],"ai_engine":{"provider":"p"}})",
      "{\"locations\":[\"/mine\"",
  };
  const fs::path aside = config_dir() / "settings.json.invalid";
  for (const auto& invalid : invalid_files) {
    write_settings(invalid);
    const fs::path root = folder("chosen");
    // The command starts from the default record because the file does not read, so the list
    // checked below holds the new location and not "/mine".
    ASSERT_TRUE(add_location(app(), root.string()));
    // The older copy was replaced; the user's file is kept byte for byte.
    EXPECT_EQ(*util::read_file(aside), invalid);
    // The recorded root is a subfolder of the chosen folder, not the chosen folder itself.
    const std::string root_text = (root / "Velmarinth Backups").string();
    EXPECT_EQ(load_settings(app()), (Settings{.locations = {root_text}, .default_location = root_text}));

    // A file that reads is replaced without another copy.
    ASSERT_TRUE(set_default_location(app(), root_text));
    EXPECT_EQ(*util::read_file(aside), invalid);
  }
}

// Covers a file that fails at reading, before any parsing. The nested folder shows that the save
// moved the whole thing aside with its contents.
TEST_F(SaveSettings, AFileThatCannotBeReadIsMovedAside) {
  // A folder where the file should be: it cannot be read as a file.
  fs::create_directories(settings_file() / "inside");
  EXPECT_EQ(load_settings(app()), Settings{});
  ASSERT_TRUE(save_settings(app(), Settings{.locations = {"/a"}}));
  EXPECT_TRUE(fs::is_directory(config_dir() / "settings.json.invalid" / "inside"));
  EXPECT_EQ(settings_bytes(), "{\n  \"locations\": [\n    \"/a\"\n  ]\n}");
}

// Even when the new record drops everything the old file held, a file that reads is simply
// replaced; the copy is for text the program could not understand.
TEST_F(SaveSettings, AValidFileGetsNoCopy) {
  write_settings(R"({"locations":["/a"],"default_location":"/a"})");
  ASSERT_TRUE(save_settings(app(), Settings{}));
  EXPECT_FALSE(fs::exists(config_dir() / "settings.json.invalid"));
}

TEST_F(SaveSettings, ReplacesTheFileInsteadOfRewritingItInPlace) {
  write_settings(R"({"locations":["/a"],"default_location":"/a"})");
  // A second name for the old file: a rewrite in place would change what it shows.
  const fs::path old_name = temp() / "old-settings.json";
  // Both names now refer to the same file on disk. Putting a new file under settings.json leaves
  // this name on the old content. It lies outside the configuration folder, so the listing below
  // does not pick it up.
  fs::create_hard_link(settings_file(), old_name);
  ASSERT_TRUE(save_settings(app(), Settings{.locations = {"/b"}, .default_location = "/b"}));
  EXPECT_EQ(*util::read_file(old_name), R"({"locations":["/a"],"default_location":"/a"})");
  EXPECT_EQ(settings_bytes(), "{\n  \"locations\": [\n    \"/b\"\n  ],\n  \"default_location\": \"/b\"\n}");
  // Nothing half-done is left beside it; the lock file of its writers stays.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(config_dir())) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the exact comparison.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"settings.json", "settings.json.lock"}));
}

TEST_F(SaveSettings, FailuresAreReportedAndLoseNothing) {
  // The file cannot be kept aside: a folder at both names, the older copy not empty.
  fs::create_directories(settings_file() / "a");
  // A rename can replace an empty folder but not one with something in it, so moving the settings
  // aside fails here. The save must then stop instead of going on to write, and both folders must
  // keep their contents.
  fs::create_directories(config_dir() / "settings.json.invalid" / "b");
  const auto failed = save_settings(app(), Settings{.locations = {"/a"}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Unable to write settings: ")) << failed.error();
  EXPECT_TRUE(fs::is_directory(settings_file() / "a"));
  EXPECT_TRUE(fs::is_directory(config_dir() / "settings.json.invalid" / "b"));
}

TEST_F(SaveSettings, ConfigFolderThatCannotBeCreated) {
  // The configuration home is a file, so the application's folder cannot be made in it.
  const fs::path file = temp() / "not-a-folder";
  ASSERT_TRUE(util::write_file_atomic(file, "x"));
  // Set before the calls below, which look for the configuration folder through this variable.
  testing::ScopedVariable config("XDG_CONFIG_HOME", file.string());
  const auto saved = save_settings(app(), Settings{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Unable to create config dir: Not a directory (os error 20)");
  EXPECT_FALSE(settings_path(app()));
  // Loading has no error to return, so even without a usable folder it gives the default record.
  EXPECT_EQ(load_settings(app()), Settings{});
  // The location commands that save report the same text.
  EXPECT_EQ(add_location(app(), folder("x").string()).error(),
            "Unable to create config dir: Not a directory (os error 20)");
}

}  // namespace
}  // namespace vlm::archive
