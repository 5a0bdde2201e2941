// Commands of conversation groups.

#include "app/command_table.hpp"

namespace vlm::app {

namespace {

// A `Group` as the page sends it: id, name and color required, the rest with their defaults.
std::expected<Json, std::string> decode_group(const Json& value) {
  auto fields = RecordFields::read(value, "Group",
                                   {"id", "name", "color", "icon", "note", "handles", "group_guids", "device_udids"});
  if (!fields) return std::unexpected(fields.error());
  Json group = Json::object();
  for (const auto key : {"id", "name", "color"}) {
    auto text = fields->required<std::string>(key, decode_text);
    if (!text) return std::unexpected(text.error());
    group[key] = *text;
  }
  for (const auto key : {"icon", "note"}) {
    std::string text;
    if (const Json* found = fields->find(key)) {
      auto decoded = decode_text(*found);
      if (!decoded) return std::unexpected(decoded.error());
      text = *decoded;
    }
    group[key] = text;
  }
  for (const auto key : {"handles", "group_guids", "device_udids"}) {
    std::vector<std::string> list;
    if (const Json* found = fields->find(key)) {
      auto decoded = decode_text_list(*found);
      if (!decoded) return std::unexpected(decoded.error());
      list = *decoded;
    }
    group[key] = list;
  }
  return group;
}

Outcome list_groups(const Invocation& invocation) { return not_available(invocation); }

Outcome create_group(const Invocation& invocation) {
  VLM_ARG(name, invocation.args.text("name"));
  VLM_ARG(color, invocation.args.text("color"));
  VLM_ARG(icon, invocation.args.optional_text("icon"));
  VLM_ARG(note, invocation.args.optional_text("note"));
  (void)name;
  (void)color;
  (void)icon;
  (void)note;
  return not_available(invocation);
}

Outcome update_group(const Invocation& invocation) {
  VLM_ARG(group, invocation.args.required<Json>("group", decode_group));
  (void)group;
  return not_available(invocation);
}

Outcome delete_group(const Invocation& invocation) {
  VLM_ARG(id, invocation.args.text("id"));
  (void)id;
  return not_available(invocation);
}

Outcome assign_chat(const Invocation& invocation) {
  VLM_ARG(handles, invocation.args.text_list("handles"));
  VLM_ARG(group_guid, invocation.args.optional_text("groupGuid"));
  VLM_ARG(group_id, invocation.args.optional_text("groupId"));
  VLM_ARG(device_udid, invocation.args.optional_text("deviceUdid"));
  (void)handles;
  (void)group_guid;
  (void)group_id;
  (void)device_udid;
  return not_available(invocation);
}

Outcome group_conversations(const Invocation& invocation) {
  VLM_ARG(group_id, invocation.args.text("groupId"));
  (void)group_id;
  return not_available(invocation);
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
