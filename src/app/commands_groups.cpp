// Commands of conversation groups.

#include <algorithm>

#include "app/command_table.hpp"
#include "archive/backup_dirs.hpp"
#include "groups/group_changes.hpp"
#include "groups/group_search.hpp"
#include "groups/groups_file.hpp"

namespace vlm::app {

namespace {

// A `Group` as the page sends it: id, name and color required, the rest with their defaults.
std::expected<Json, std::string> decode_group(const Json& value) {
  // The order of these names matters as well as their spelling: a record may also arrive as an
  // array, whose values are matched to the fields by position.
  auto fields = RecordFields::read(value, "Group",
                                   {"id", "name", "color", "icon", "note", "handles", "group_guids", "device_udids"});
  if (!fields) return std::unexpected(fields.error());
  Json group = Json::object();
  // Required texts. The first one that is missing or of the wrong type ends the decoding with its
  // error, so later fields go unchecked.
  for (const auto key : {"id", "name", "color"}) {
    auto text = fields->required<std::string>(key, decode_text);
    if (!text) return std::unexpected(text.error());
    group[key] = *text;
  }
  // Optional texts: an absent key is stored as an empty text, while a key that is present has to
  // pass decode_text.
  for (const auto key : {"icon", "note"}) {
    std::string text;
    if (const Json* found = fields->find(key)) {
      auto decoded = decode_text(*found);
      if (!decoded) return std::unexpected(decoded.error());
      text = *decoded;
    }
    group[key] = text;
  }
  // The same rule for the lists, with an empty list as the default.
  for (const auto key : {"handles", "group_guids", "device_udids"}) {
    std::vector<std::string> list;
    if (const Json* found = fields->find(key)) {
      auto decoded = decode_text_list(*found);
      if (!decoded) return std::unexpected(decoded.error());
      list = *decoded;
    }
    group[key] = list;
  }
  // The result holds all eight keys. Given only id "a", name "Work" and color "red", it gains an
  // empty icon and note and three empty lists, so group_from_json has no gaps to handle.
  return group;
}

Outcome list_groups(const Invocation& invocation) { return Json(groups::load_groups(invocation.app)); }

Outcome create_group(const Invocation& invocation) {
  VLM_ARG(name, invocation.args.text("name"));
  VLM_ARG(color, invocation.args.text("color"));
  VLM_ARG(icon, invocation.args.optional_text("icon"));
  VLM_ARG(note, invocation.args.optional_text("note"));
  // Filled by position: name, color, icon, note. Swapping two of the same type would still
  // compile.
  return to_outcome(groups::create_group(invocation.app, {name, color, icon, note}));
}

Outcome update_group(const Invocation& invocation) {
  // The group passes two stages: decode_group checks the shape the page sent and fills in
  // defaults, then group_from_json turns that into the typed group. Either can refuse it, and then
  // nothing is updated.
  VLM_ARG(group, invocation.args.required<Json>("group", decode_group));
  auto edit = groups::group_from_json(group);
  if (!edit) return fail(std::move(edit.error()));
  return to_outcome(groups::update_group(invocation.app, *edit));
}

Outcome delete_group(const Invocation& invocation) {
  VLM_ARG(id, invocation.args.text("id"));
  return to_outcome(groups::delete_group(invocation.app, id));
}

Outcome assign_chat(const Invocation& invocation) {
  VLM_ARG(handles, invocation.args.text_list("handles"));
  VLM_ARG(group_guid, invocation.args.optional_text("groupGuid"));
  VLM_ARG(group_id, invocation.args.optional_text("groupId"));
  VLM_ARG(device_udid, invocation.args.optional_text("deviceUdid"));
  // Also filled by position, and in another order than the arguments are read above: the group id
  // comes first. Three of the four are optional texts, so a mix-up would not be caught by the
  // compiler.
  return to_outcome(groups::assign_chat(invocation.app, {group_id, handles, group_guid, device_udid}));
}

Outcome group_conversations(const Invocation& invocation) {
  VLM_ARG(group_id, invocation.args.text("groupId"));
  const auto stored = groups::load_groups(invocation.app);
  const auto found = std::ranges::find_if(stored, [&](const groups::Group& group) { return group.id == group_id; });
  // A missing group is no error, and the storage location is not consulted.
  if (found == stored.end()) return Json(groups::GroupConversations{});
  auto root = archive::default_storage_root(invocation.app);
  if (!root) return fail(std::move(root.error()));
  try {
    // The lambda captures copies of the handle, the group and the folder, so the work on the
    // blocking pool does not refer to this function's locals. The call waits for the result, and
    // an exception from the work or from the conversion to Json becomes a text error below.
    return Json(invocation.app.runtime().run_blocking([app = invocation.app, group = *found, dir = *root] {
      return groups::find_group_conversations(app, group, dir);
    }));
  } catch (const std::exception& error) {
    return fail(std::string("The background work failed: ") + error.what());
  } catch (...) {
    return fail("The background work failed.");
  }
}

constexpr CommandEntry commands[] = {
    {"list_groups", ExecutionClass::task, list_groups},
    {"create_group", ExecutionClass::task, create_group},
    {"update_group", ExecutionClass::task, update_group},
    {"delete_group", ExecutionClass::task, delete_group},
    {"assign_chat", ExecutionClass::task, assign_chat},
    {"group_conversations", ExecutionClass::task_blocking, group_conversations},
};

}  // namespace

std::span<const CommandEntry> group_commands() { return commands; }

}  // namespace vlm::app
