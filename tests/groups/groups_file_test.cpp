// groups.json: the reading rules over a table of documents, the writer's exact bytes, and how the
// file, the legacy clients.json and a file that does not read are treated by loads and saves.

#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "groups/group_changes.hpp"
#include "groups/groups_file.hpp"
#include "groups_test_support.hpp"

namespace vlm::groups {
namespace {

namespace fs = std::filesystem;

using testing::group;
using testing::GroupsSandbox;

// Holds just the three keys a group cannot do without. The table below splices it between list
// brackets, so each row that uses it varies only what surrounds the group.
constexpr std::string_view minimal = R"({"id":"g1","name":"Trip","color":"red"})";

// An empty vector and no vector differ here: the first means the document reads and holds zero
// groups, the second that parsing must fail.
struct ReadCase {
  const char* name;
  std::string document;
  std::optional<std::vector<Group>> expected;  // none: invalid
};

// Must stay in step with `minimal`. The fields left unset show what absent keys have to read as,
// and `group()` would not do because it sets another color.
Group minimal_group() {
  Group made;
  made.id = "g1";
  made.name = "Trip";
  made.color = "red";
  return made;
}

TEST(GroupsReading, TableOfDocuments) {
  Group full = minimal_group();
  full.icon = "star";
  full.note = "n";
  full.handles = {"+1555", "a@b"};
  full.group_guids = {"chat1"};
  full.device_udids = {"U1"};
  // A `std::string` copy, since the rows join it to raw literals with `+`, which a `string_view`
  // does not offer.
  const std::string m(minimal);
  const ReadCase cases[] = {
      {"empty object", "{}", std::vector<Group>{}},
      {"defaults for absent keys", R"({"groups":[)" + m + "]}", std::vector<Group>{minimal_group()}},
      {"all keys",
       R"({"groups":[{"id":"g1","name":"Trip","color":"red","icon":"star","note":"n","handles":["+1555","a@b"],"group_guids":["chat1"],"device_udids":["U1"]}]})",
       std::vector<Group>{full}},
      {"clients alias", R"({"clients":[)" + m + "]}", std::vector<Group>{minimal_group()}},
      {"both keys", R"({"groups":[],"clients":[]})", std::nullopt},
      {"groups twice", R"({"groups":[],"groups":[]})", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"groups\":[]}", std::nullopt},
      {"white space around", " \t\r\n{\"groups\":[]} \t\r\n", std::vector<Group>{}},
      {"trailing data", R"({"groups":[]} x)", std::nullopt},
      {"two documents", R"({"groups":[]}{})", std::nullopt},
      {"not JSON", "groups", std::nullopt},
      {"top level array", "[]", std::nullopt},
      {"null list", R"({"groups":null})", std::nullopt},
      {"element not an object", R"({"groups":[1]})", std::nullopt},
      {"null icon", R"({"groups":[{"id":"g1","name":"Trip","color":"red","icon":null}]})", std::nullopt},
      {"null note", R"({"groups":[{"id":"g1","name":"Trip","color":"red","note":null}]})", std::nullopt},
      {"null handles", R"({"groups":[{"id":"g1","name":"Trip","color":"red","handles":null}]})", std::nullopt},
      {"handle not a text", R"({"groups":[{"id":"g1","name":"Trip","color":"red","handles":[1]}]})", std::nullopt},
      {"no color", R"({"groups":[{"id":"g1","name":"Trip"}]})", std::nullopt},
      {"id not a text", R"({"groups":[{"id":1,"name":"Trip","color":"red"}]})", std::nullopt},
      {"two id keys", R"({"groups":[{"id":"g1","id":"g2","name":"Trip","color":"red"}]})", std::nullopt},
      {"one bad group loses all", R"({"groups":[)" + m + R"(,{"id":"g2","name":"x"}]})", std::nullopt},
      {"unknown keys ignored", R"({"version":3,"groups":[{"id":"g1","name":"Trip","color":"red","extra":{"a":1}}]})",
       std::vector<Group>{minimal_group()}},
      {"bad UTF-8", "{\"groups\":[{\"id\":\"g1\",\"name\":\"\xC3\",\"color\":\"red\"}]}", std::nullopt},
  };
  // A wrong refusal ends the whole test at the ASSERT, because the next line dereferences the
  // result; a wrong acceptance is only recorded and the remaining rows still run.
  for (const auto& [name, document, expected] : cases) {
    SCOPED_TRACE(name);
    const auto parsed = parse_groups_file(document);
    if (expected) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->groups, *expected);
    } else {
      EXPECT_FALSE(parsed);
    }
  }
}

// The largest file the application reads as its own: 10,000 groups holding a million handles. A
// crafted nest of the same order of size is refused at its depth, before it is built.
TEST(GroupsReading, TenThousandGroupsReadAndDeepNestsAreRefused) {
  // Each group costs 109 values: the object itself, five texts, three lists and 100 handles. Ten
  // thousand of them make 1,090,000, and the top object with its `groups` list brings the total to
  // 1,090,002, exactly the limit named in the error below. A new field in Group changes this sum,
  // so the limit and this test have to move together.
  GroupsFile many;
  for (int i = 0; i < 10'000; ++i) {
    Group made;
    made.id = fmt::format("g{}", i);
    made.name = fmt::format("Group {}", i);
    made.color = "blue";
    // `i * 100 + h` keeps every handle distinct across groups; the last one is 9,999 * 100 + 99 =
    // 999,999, the number checked below.
    for (int h = 0; h < 100; ++h) made.handles.push_back(fmt::format("+1555{}", i * 100 + h));
    many.groups.push_back(std::move(made));
  }
  const auto bytes = encode_groups_file(many);
  ASSERT_TRUE(bytes);
  const auto read = parse_groups_file(*bytes);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->groups.size(), 10'000u);
  EXPECT_EQ(read->groups.back().handles.back(), "+1555999999");

  // One value more than that file holds.
  many.groups.back().handles.push_back("+1");
  EXPECT_EQ(parse_groups_file(encode_groups_file(many).value()).error(), "the document holds more than 1090002 values");

  // A real file needs only four levels of nesting (top object, list, group, handle list), far
  // below the 16 allowed. The error text also shows that depth is what stops this document, not
  // its syntax or its number of values.
  const std::string nested = R"({"groups":)" + std::string(4'000'000, '[') + std::string(4'000'000, ']') + "}";
  EXPECT_EQ(parse_groups_file(nested).error(), "the document nests deeper than 16 levels");
}

TEST(GroupsWriting, ExactBytes) {
  // An empty list stays on one line as `[]`, and no newline follows the closing brace.
  EXPECT_EQ(encode_groups_file({}).value(), "{\n  \"groups\": []\n}");

  // Empty texts and empty lists are written out rather than left off, so every group carries all
  // eight keys in this order.
  Group one = group("g1", "Trip", {"+1555"});
  EXPECT_EQ(encode_groups_file({{one}}).value(),
            "{\n"
            "  \"groups\": [\n"
            "    {\n"
            "      \"id\": \"g1\",\n"
            "      \"name\": \"Trip\",\n"
            "      \"color\": \"blue\",\n"
            "      \"icon\": \"\",\n"
            "      \"note\": \"\",\n"
            "      \"handles\": [\n"
            "        \"+1555\"\n"
            "      ],\n"
            "      \"group_guids\": [],\n"
            "      \"device_udids\": []\n"
            "    }\n"
            "  ]\n"
            "}");

  Group escaped = group("g\"1", "a\\b\nc\x1f\t\b\f\r caf\xC3\xA9 \xF0\x9F\x98\x80");
  const auto bytes = encode_groups_file({{escaped}}).value();
  EXPECT_NE(bytes.find(R"("id": "g\"1")"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("\"name\": \"a\\\\b\\nc\\u001f\\t\\b\\f\\r caf\xC3\xA9 \xF0\x9F\x98\x80\""), std::string::npos)
      << bytes;
  // What is written reads back as the same list.
  EXPECT_EQ(parse_groups_file(bytes).value().groups, std::vector<Group>{escaped});
}

// Loading must not create groups.json itself: once that file exists and reads, clients.json is no
// longer consulted, as the next test shows.
TEST(GroupsFile, NothingStoredReadsEmptyAndMakesTheFolder) {
  GroupsSandbox sandbox;
  EXPECT_TRUE(load_groups(sandbox.app()).empty());
  EXPECT_TRUE(fs::is_directory(sandbox.app_dir()));
  EXPECT_FALSE(fs::exists(sandbox.groups_file()));
}

// Saving moves the list over to groups.json in the new form, which drops the unknown `extra` key,
// while clients.json keeps its exact bytes.
TEST(GroupsFile, LegacyFileIsReadUntilGroupsJsonExists) {
  GroupsSandbox sandbox;
  const std::string legacy = R"({"clients":[{"id":"old","name":"Old","color":"red","extra":1}]})";
  sandbox.write(sandbox.legacy_file(), legacy);
  auto loaded = load_groups(sandbox.app());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].id, "old");

  loaded.push_back(group("new", "New"));
  ASSERT_TRUE(save_groups(sandbox.app(), loaded));
  EXPECT_EQ(GroupsSandbox::bytes_of(sandbox.groups_file()), encode_groups_file({loaded}).value());
  EXPECT_EQ(GroupsSandbox::bytes_of(sandbox.legacy_file()), legacy);
  EXPECT_EQ(GroupsSandbox::bytes_of(sandbox.groups_file())->find("extra"), std::string::npos);

  // Once groups.json reads, clients.json no longer counts, even when groups.json holds none.
  ASSERT_TRUE(save_groups(sandbox.app(), {}));
  EXPECT_TRUE(load_groups(sandbox.app()).empty());
}

TEST(GroupsFile, InvalidFileReadsEmptyAndIsKeptBeforeTheFirstSave) {
  GroupsSandbox sandbox;
  const std::string broken = "{\"groups\":[{\"id\":\"g1\",\"name\":\"Trip\"}]}\n\x01";
  sandbox.write(sandbox.groups_file(), broken);
  sandbox.write(sandbox.legacy_file(), R"({"clients":[{"id":"old","name":"Old","color":"red"}]})");
  // Planted so the check below proves that the newly set aside bytes replace an earlier copy.
  sandbox.write(sandbox.invalid_copy(), "an older copy");
  EXPECT_TRUE(load_groups(sandbox.app()).empty());

  auto created = create_group(sandbox.app(), {"Trip", "red", std::nullopt, std::nullopt});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(GroupsSandbox::bytes_of(sandbox.invalid_copy()), broken);
  // Only the new group is listed; neither the broken file's `g1` nor the legacy `old` is merged
  // in.
  EXPECT_EQ(load_groups(sandbox.app()), std::vector<Group>{*created});

  // A file that reads is simply replaced; the copy stays as it was.
  ASSERT_TRUE(save_groups(sandbox.app(), {}));
  EXPECT_EQ(GroupsSandbox::bytes_of(sandbox.invalid_copy()), broken);
}

// Unlike an invalid file, one that cannot be read offers no bytes to set aside, so changes and
// saves are refused while loading still answers with an empty list.
TEST(GroupsFile, UnreadableFileIsNeverReplaced) {
  GroupsSandbox sandbox;
  // A folder in its place fails every read, also for root.
  fs::create_directories(sandbox.groups_file());
  const std::string legacy = R"({"clients":[{"id":"old","name":"Old","color":"red"}]})";
  sandbox.write(sandbox.legacy_file(), legacy);

  EXPECT_TRUE(load_groups(sandbox.app()).empty());
  const auto created = create_group(sandbox.app(), {"Trip", "red", std::nullopt, std::nullopt});
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().starts_with("Unable to read groups: ")) << created.error();
  const auto saved = save_groups(sandbox.app(), {group("g", "G")});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Unable to read groups: ")) << saved.error();

  EXPECT_TRUE(fs::is_directory(sandbox.groups_file()));
  // Nothing may be left behind inside the folder either, such as a partly written file.
  EXPECT_TRUE(fs::is_empty(sandbox.groups_file()));
  EXPECT_EQ(GroupsSandbox::bytes_of(sandbox.legacy_file()), legacy);
  EXPECT_FALSE(fs::exists(sandbox.invalid_copy()));
}

// Loading has no way to report the failure and returns an empty list; only saving carries the
// error.
TEST(GroupsFile, ConfigFolderThatCannotBeMade) {
  GroupsSandbox sandbox;
  fs::remove_all(sandbox.app_dir());
  sandbox.write(sandbox.app_dir(), "a file where the folder should be");
  EXPECT_TRUE(load_groups(sandbox.app()).empty());
  const auto saved = save_groups(sandbox.app(), {});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Unable to create config dir: ")) << saved.error();
}

TEST(GroupsFile, WriteFailureIsReportedAndLeavesTheFile) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root writes into read-only folders: ctest runs this through tests/unprivileged.sh";
  GroupsSandbox sandbox;
  ASSERT_TRUE(save_groups(sandbox.app(), {group("g1", "Kept")}));
  const auto before = GroupsSandbox::bytes_of(sandbox.groups_file());
  // Read and search permission remain, so the existing file can still be checked before the save,
  // and the failure comes from the write. The mode of groups.json is unchanged, so overwriting it
  // in place would succeed; what fails is creating an entry in the folder.
  fs::permissions(sandbox.app_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  const auto saved = save_groups(sandbox.app(), {});
  // Restored before any assertion, since a failing ASSERT returns at once and would leave the
  // folder read-only.
  fs::permissions(sandbox.app_dir(), fs::perms::owner_all);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Unable to write groups: ")) << saved.error();
  EXPECT_EQ(GroupsSandbox::bytes_of(sandbox.groups_file()), before);
}

}  // namespace
}  // namespace vlm::groups
