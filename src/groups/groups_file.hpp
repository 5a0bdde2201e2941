#pragma once
// groups.json: the user's conversation groups, read strictly and written whole. Every change loads
// the list afresh, changes it in memory and saves it, under one lock for the whole process.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.hpp"
#include "util/json.hpp"

namespace vlm::groups {

struct Group {
  std::string id;
  std::string name;
  std::string color;
  std::string icon;  // "" means no icon
  std::string note;  // "" means no note
  std::vector<std::string> handles;
  std::vector<std::string> group_guids;
  std::vector<std::string> device_udids;

  bool operator==(const Group&) const = default;
};

struct GroupsFile {
  std::vector<Group> groups;

  bool operator==(const GroupsFile&) const = default;
};

// All eight keys in field order.
void to_json(Json& out, const Group& group);

// One group object: `id`, `name`, `color` required texts; `icon`, `note` texts and the three lists
// arrays of texts when present (null is an error); other keys dropped.
std::expected<Group, std::string> group_from_json(const Json& value);

// A whole document: one JSON value with only JSON white space around it (a byte-order mark is an
// error), an object whose list stands under "groups" or "clients" (not both), or neither for none.
std::expected<GroupsFile, std::string> parse_groups_file(std::string_view text);

// The bytes of groups.json: two-space indentation, "[]" for empty lists, no final line break.
std::expected<std::string, std::string> encode_groups_file(const GroupsFile& file);

// <config>/groups.json; creates the configuration folder when missing.
std::expected<std::filesystem::path, std::string> groups_path(const host::AppHandle& app);

// The groups as stored. Never fails: no groups.json reads clients.json, and anything that does not
// read gives the empty list.
std::vector<Group> load_groups(const host::AppHandle& app);

// Writes the whole list atomically. Refuses ("Unable to read groups: …") when groups.json exists but
// cannot be read, so a file that only failed to read is never replaced; a groups.json that reads
// but is invalid is first kept as groups.json.invalid.
std::expected<void, std::string> save_groups(const host::AppHandle& app, const std::vector<Group>& groups);

// Loads, applies `change` and saves under the process-wide groups lock. The load is strict: an
// existing groups.json that cannot be read fails the change with "Unable to read groups: …". When
// `change` fails, nothing is saved and its error is returned. `change` must not load or save groups.
using GroupsChange = std::function<std::expected<void, std::string>(std::vector<Group>&)>;
std::expected<std::vector<Group>, std::string> update_groups(const host::AppHandle& app, const GroupsChange& change);

}  // namespace vlm::groups
