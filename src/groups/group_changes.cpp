/*
 * Carries out the edits on the stored group list: create, restyle, delete, and move a chat between
 * groups. Each stored edit is a callback handed to update_groups, which loads the list, runs the
 * callback and saves only if it succeeds, so an error returned inside leaves the file alone. The
 * chat move is also available as a change on a plain list, which needs no file.
 */
#include "groups/group_changes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <fmt/core.h>

#include "util/text.hpp"

namespace vlm::groups {

namespace {

// Shared by all threads and starting at 0 in each run; the time part of an id is what tells runs
// apart.
std::atomic<std::uint64_t> group_counter{0};

std::uint64_t now_unix_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Group* find_group(std::vector<Group>& groups, std::string_view id) {
  const auto found = std::find_if(groups.begin(), groups.end(), [&](const Group& group) { return group.id == id; });
  // Points into the vector, so it is valid only until the list is resized.
  return found == groups.end() ? nullptr : &*found;
}

// Drops every occurrence, not just the first, and keeps the order of the rest.
void remove_all(std::vector<std::string>& list, const std::vector<std::string>& values) {
  std::erase_if(list, [&](const std::string& entry) { return std::ranges::find(values, entry) != values.end(); });
}

}  // namespace

void append_unique(std::vector<std::string>& list, const std::string& value) {
  if (std::ranges::find(list, value) == list.end()) list.push_back(value);
}

std::string default_group_name(const std::vector<Group>& groups) {
  // Ends after at most one more try than there are groups. With "Group 1" and "Group 3" stored,
  // the result is "Group 2".
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = fmt::format("Group {}", n);
    if (std::ranges::none_of(groups, [&](const Group& group) { return group.name == candidate; })) return candidate;
  }
}

std::string next_group_id() {
  const std::uint64_t sequence = group_counter.fetch_add(1);
  return fmt::format("g{}-{}", now_unix_ms(), sequence);
}

std::expected<Group, std::string> create_group(const host::AppHandle& app, const NewGroup& request) {
  Group created;
  auto saved = update_groups(app, [&](std::vector<Group>& groups) -> std::expected<void, std::string> {
    const std::string_view trimmed = util::trim(request.name);
    // The default name is chosen inside the callback, against the list just loaded under the lock,
    // so two creates at once do not both take the same number.
    created.name = trimmed.empty() ? default_group_name(groups) : std::string(trimmed);
    created.id = next_group_id();
    created.color = request.color;
    created.icon = request.icon.value_or("");
    created.note = request.note.value_or("");
    groups.push_back(created);
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  return created;
}

std::expected<void, std::string> update_group(const host::AppHandle& app, const Group& edit) {
  const std::string_view trimmed = util::trim(edit.name);
  // Checked before update_groups, so a blank name costs no lock or load.
  if (trimmed.empty()) return std::unexpected(std::string(name_needed_text));
  auto saved = update_groups(app, [&](std::vector<Group>& groups) -> std::expected<void, std::string> {
    Group* target = find_group(groups, edit.id);
    if (target == nullptr) return std::unexpected(std::string(group_gone_text));
    target->name = std::string(trimmed);
    target->color = edit.color;
    target->icon = edit.icon;
    target->note = edit.note;
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

std::expected<void, std::string> delete_group(const host::AppHandle& app, std::string_view id) {
  auto saved = update_groups(app, [&](std::vector<Group>& groups) -> std::expected<void, std::string> {
    std::erase_if(groups, [&](const Group& group) { return group.id == id; });
    return {};
  });
  if (!saved) return std::unexpected(saved.error());
  return {};
}

std::expected<void, std::string> apply_assignment(std::vector<Group>& groups, const ChatAssignment& assignment) {
  // Work on a copy so an unknown target leaves every group as it was.
  std::vector<Group> changed = groups;
  // The chat leaves the target group too and rejoins at the end: handles a, b become b, a when a
  // is assigned again. device_udids are left in place, so a group keeps its devices after a chat
  // leaves it.
  for (Group& group : changed) {
    remove_all(group.handles, assignment.handles);
    if (assignment.group_guid) std::erase(group.group_guids, *assignment.group_guid);
  }
  // Without a target, the removal above is the whole change.
  if (assignment.group_id) {
    Group* target = find_group(changed, *assignment.group_id);
    if (target == nullptr) return std::unexpected(std::string(group_gone_text));
    for (const auto& handle : assignment.handles) append_unique(target->handles, handle);
    if (assignment.group_guid) append_unique(target->group_guids, *assignment.group_guid);
    if (assignment.device_udid) append_unique(target->device_udids, *assignment.device_udid);
  }
  groups = std::move(changed);
  return {};
}

std::expected<std::vector<Group>, std::string> assign_chat(const host::AppHandle& app,
                                                           const ChatAssignment& assignment) {
  return update_groups(app, [&](std::vector<Group>& groups) { return apply_assignment(groups, assignment); });
}

}  // namespace vlm::groups
