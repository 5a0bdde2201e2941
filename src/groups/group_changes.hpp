#pragma once
// What the group commands do to the stored list: each runs one load, change and save under the
// groups lock (update_groups).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "groups/groups_file.hpp"
#include "host/app_handle.hpp"

namespace vlm::groups {

inline constexpr std::string_view name_needed_text = "A group needs a name.";
inline constexpr std::string_view group_gone_text = "That group no longer exists.";

// "Group n" with the smallest n from 1 that no stored name equals byte for byte.
std::string default_group_name(const std::vector<Group>& groups);

// "g<ms>-<n>": milliseconds since the epoch (0 before it) and the process's group counter, taken
// by one fetch-and-add, so ids made in one millisecond still differ.
std::string next_group_id();

struct NewGroup {
  std::string name;  // trimmed here; blank gives the default name
  std::string color;
  std::optional<std::string> icon;
  std::optional<std::string> note;
};

std::expected<Group, std::string> create_group(const host::AppHandle& app, const NewGroup& request);

// Renames and restyles the group with `edit.id`; its lists and position stay.
std::expected<void, std::string> update_group(const host::AppHandle& app, const Group& edit);

// Removes every group with this id; an unknown id still saves the same list.
std::expected<void, std::string> delete_group(const host::AppHandle& app, std::string_view id);

struct ChatAssignment {
  std::optional<std::string> group_id;  // none: out of every group
  std::vector<std::string> handles;
  std::optional<std::string> group_guid;
  std::optional<std::string> device_udid;
};

// The change of assign_chat on a list in memory: the handles and GUID leave every group, then join
// the target. Fails, changing nothing, when the target does not exist.
std::expected<void, std::string> apply_assignment(std::vector<Group>& groups, const ChatAssignment& assignment);

// All groups after the change.
std::expected<std::vector<Group>, std::string> assign_chat(const host::AppHandle& app,
                                                           const ChatAssignment& assignment);

// Appends `value` unless the list holds it already.
void append_unique(std::vector<std::string>& list, const std::string& value);

}  // namespace vlm::groups
