// The groups of archive bundles: the exported entry's bytes and the merge of an imported entry
// into the local groups.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "groups/bundle_groups.hpp"
#include "groups/groups_file.hpp"
#include "groups_test_support.hpp"

namespace vlm::groups {
namespace {

namespace fs = std::filesystem;

using testing::group;
using testing::GroupsSandbox;

// Encodes with the same encoder that produces the groups file, so one helper supplies both the
// imported bundles and the exact bytes expected on disk after a merge.
std::string bundle_of(const std::vector<Group>& groups) { return encode_groups_file({groups}).value(); }

// An export is absent, not an empty list, both before a groups file exists and after an empty list
// has been saved.
TEST(BundleExport, SameBytesAsTheFileAndNoneWithoutGroups) {
  GroupsSandbox sandbox;
  EXPECT_EQ(export_groups_json(sandbox.app()), std::nullopt);
  ASSERT_TRUE(save_groups(sandbox.app(), {}));
  EXPECT_EQ(export_groups_json(sandbox.app()), std::nullopt);

  // The second group has a non-ASCII name and no handles, so the byte comparison covers both.
  const std::vector<Group> stored = {group("g1", "Trip", {"+1555"}), group("g2", "Caf\xC3\xA9", {}, {"chat9"})};
  ASSERT_TRUE(save_groups(sandbox.app(), stored));
  EXPECT_EQ(export_groups_json(sandbox.app()), GroupsSandbox::bytes_of(sandbox.groups_file()));

  // From clients.json, rendered afresh with all eight keys.
  GroupsSandbox legacy;
  legacy.write(legacy.legacy_file(), R"({"clients":[{"id":"old","name":"Old","color":"red"}]})");
  Group old = group("old", "Old");
  // Set by hand because group() fills in blue, as the older-bundle case of the merge table shows.
  old.color = "red";
  EXPECT_EQ(export_groups_json(legacy.app()), bundle_of({old}));
}

// One import: `appended` is the count the merge must return, which leaves out bundle groups that
// joined a local one, and `after` is the whole local list in its expected order.
struct MergeCase {
  const char* name;
  std::vector<Group> local;
  std::string bundle;
  std::uint64_t appended;
  std::vector<Group> after;
};

TEST(BundleMerge, TableOfCases) {
  Group local_trip = group("g1", "Trip", {"a", "b"}, {"x"}, {"U1"});
  local_trip.color = "red";
  local_trip.icon = "star";
  local_trip.note = "kept";
  // Matches by id alone: its name and icon must be ignored, while its overlapping and repeated
  // list entries exercise the union.
  Group incoming_same_id = group("g1", "Other name", {"b", "c", "c"}, {"y"}, {"U1", "U2"});
  incoming_same_id.icon = "moon";
  Group merged_trip = local_trip;
  // Local entries keep their places and new ones follow once: {a, b} joined by {b, c, c} gives {a,
  // b, c}.
  merged_trip.handles = {"a", "b", "c"};
  merged_trip.group_guids = {"x", "y"};
  merged_trip.device_udids = {"U1", "U2"};

  // The two names differ only in é against É, which ASCII case folding keeps apart.
  const Group cafe_local = group("l1", "Caf\xC3\xA9", {"a"});
  const Group cafe_upper = group("b1", "CAF\xC3\x89", {"z"});
  const Group work = group("b2", "Work", {"w"});
  // Has the id of `work`, so within one bundle it must join the group just appended: one append,
  // the first name kept, handles {w, w2}.
  const Group work_again = group("b2", "Elsewhere", {"w2"});
  Group work_merged = work;
  work_merged.handles = {"w", "w2"};

  const MergeCase cases[] = {
      {"by id, keeping the local name and look", {local_trip}, bundle_of({incoming_same_id}), 0, {merged_trip}},
      {"by name with ASCII case and blanks",
       {group("l1", "Family Trip", {"a"})},
       bundle_of({group("b1", " \t family TRIP\xE2\x80\x83 ", {"b", "a"})}),
       0,
       {group("l1", "Family Trip", {"a", "b"})}},
      {"id before name",
       {group("l1", "Trip"), group("b1", "Other")},
       bundle_of({group("b1", "Trip", {"h"})}),
       0,
       {group("l1", "Trip"), group("b1", "Other", {"h"})}},
      {"first local name match wins",
       {group("l1", "Trip"), group("l2", "trip")},
       bundle_of({group("b1", "TRIP", {"h"})}),
       0,
       {group("l1", "Trip", {"h"}), group("l2", "trip")}},
      {"non-ASCII case difference is a new group", {cafe_local}, bundle_of({cafe_upper}), 1, {cafe_local, cafe_upper}},
      {"unmatched groups appended in order",
       {group("l1", "Home")},
       bundle_of({work, group("b3", "School")}),
       2,
       {group("l1", "Home"), work, group("b3", "School")}},
      {"one id twice in a bundle", {}, bundle_of({work, work_again}), 1, {work_merged}},
      {"the same bundle again", {work_merged}, bundle_of({work, work_again}), 0, {work_merged}},
      {"empty list", {group("l1", "Home")}, R"({"groups":[]})", 0, {group("l1", "Home")}},
      {"clients entry of an older bundle",
       {},
       R"({"clients":[{"id":"c1","name":"C","color":"blue"}]})",
       1,
       {group("c1", "C")}},
  };
  // The names bind by position and must follow the member order of MergeCase.
  for (const auto& [name, local, bundle, appended, after] : cases) {
    SCOPED_TRACE(name);
    GroupsSandbox sandbox;
    // With no local groups nothing is saved, so those cases merge into a folder without a groups
    // file.
    if (!local.empty()) {
      ASSERT_TRUE(save_groups(sandbox.app(), local));
    }
    const auto merged = merge_bundle_groups(sandbox.app(), bundle);
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(*merged, appended);
    EXPECT_EQ(load_groups(sandbox.app()), after);
    // Saved also when nothing changed.
    EXPECT_EQ(GroupsSandbox::bytes_of(sandbox.groups_file()), bundle_of(after));
  }
}

// A bundle's group of many handles joins the local one of its name in their order, each once: the
// expectation is built here from the two lists by hand.
TEST(BundleMerge, ManyHandlesJoinInOrderEachOnce) {
  // Searching the local list afresh for each incoming handle would take billions of comparisons at
  // these sizes.
  constexpr int local_count = 60'000;
  constexpr int incoming_count = 120'000;
  Group local = group("l1", "Trip");
  // Local handles end in the even numbers 0 to 119998; the new incoming ones below end in odd
  // numbers, so the two cannot collide by accident.
  for (int i = 0; i < local_count; ++i) local.handles.push_back("+1555" + std::to_string(2 * i));
  Group incoming = group("b1", " trip ");
  // Every third handle is one the local group has; some repeat within the bundle.
  for (int i = 0; i < incoming_count; ++i) {
    // For example, i = 3 gives 2, which is local; i = 4 gives 8 + 3 = 11 and i = 5 gives 10 + 1 =
    // 11, a repeat within the bundle.
    incoming.handles.push_back("+1555" + std::to_string(i % 3 == 0 ? 2 * (i / 3) : 2 * i + 1 + (i % 5 == 0 ? 0 : 2)));
  }
  incoming.group_guids = {"chat1", "chat2", "chat1"};
  Group expected = local;
  std::set<std::string> seen(local.handles.begin(), local.handles.end());
  for (const auto& handle : incoming.handles) {
    if (seen.insert(handle).second) expected.handles.push_back(handle);
  }
  expected.group_guids = {"chat1", "chat2"};
  // Guards the test data itself: 80,000 incoming handles are odd, 8,000 of them repeats, so 60,000
  // + 72,000 = 132,000 must exceed 120,000.
  ASSERT_GT(expected.handles.size(), static_cast<std::size_t>(local_count + incoming_count / 2));

  GroupsSandbox sandbox;
  ASSERT_TRUE(save_groups(sandbox.app(), {local, group("l2", "Home")}));
  // Both bundle groups match "Trip" by name under different ids, so both join it in turn and
  // nothing is appended.
  const auto merged = merge_bundle_groups(sandbox.app(), bundle_of({incoming, group("b2", "TRIP", {"+1"})}));
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(*merged, 0u);
  expected.handles.push_back("+1");
  EXPECT_EQ(load_groups(sandbox.app()), (std::vector<Group>{expected, group("l2", "Home")}));
}

TEST(BundleMerge, InvalidEntryLeavesTheLocalFile) {
  // In order: no JSON at all, a group without a name, and a document with both the current and the
  // older list key.
  const std::string documents[] = {
      "not json",
      R"({"groups":[{"id":"b1","color":"red"}]})",
      R"({"groups":[],"clients":[]})",
  };
  for (const auto& document : documents) {
    SCOPED_TRACE(document);
    GroupsSandbox sandbox;
    ASSERT_TRUE(save_groups(sandbox.app(), {group("l1", "Home")}));
    const auto before = GroupsSandbox::bytes_of(sandbox.groups_file());
    const auto merged = merge_bundle_groups(sandbox.app(), document);
    ASSERT_FALSE(merged);
    EXPECT_TRUE(merged.error().starts_with("Bundle's groups.json is invalid: ")) << merged.error();
    EXPECT_EQ(GroupsSandbox::bytes_of(sandbox.groups_file()), before);
  }
}

TEST(BundleMerge, LocalFileThatDoesNotReadIsProtected) {
  GroupsSandbox sandbox;
  // A directory at the file's path makes reading fail, which is different from reading bad
  // content: the merge must refuse and leave the path alone.
  fs::create_directories(sandbox.groups_file());
  const auto merged = merge_bundle_groups(sandbox.app(), bundle_of({group("b1", "Work")}));
  ASSERT_FALSE(merged);
  EXPECT_TRUE(merged.error().starts_with("Unable to read groups: ")) << merged.error();
  EXPECT_TRUE(fs::is_empty(sandbox.groups_file()));

  GroupsSandbox invalid;
  // This file reads but does not parse, so the merge starts from no groups, appends one, and keeps
  // the old bytes in the invalid copy.
  invalid.write(invalid.groups_file(), "{");
  ASSERT_EQ(merge_bundle_groups(invalid.app(), bundle_of({group("b1", "Work")})), 1u);
  EXPECT_EQ(GroupsSandbox::bytes_of(invalid.invalid_copy()), "{");
}

// Outer blanks are dropped, including the no-break and ideographic spaces, but inner ones count;
// an empty name therefore matches a blank one.
TEST(BundleMerge, NameRule) {
  struct Case {
    std::string_view local, incoming;
    bool match;
  };
  const Case cases[] = {
      {"Trip", "trip", true},   {"Trip", "\xC2\xA0Trip\xE3\x80\x80", true},        {"Trip", "Tr ip", false},
      {"Trip", "Trips", false}, {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", false}, {"", " ", true},
  };
  for (const auto& [local, incoming, match] : cases) {
    EXPECT_EQ(bundle_names_match(local, incoming), match) << local << " / " << incoming;
  }
}

}  // namespace
}  // namespace vlm::groups
