// Commands of the message, contact and search databases.

#include "app/command_table.hpp"
#include "messages/message_commands.hpp"

namespace vlm::app {

namespace {

Outcome list_chats(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  return to_outcome(messages::list_chats(invocation.app, udid));
}

Outcome list_messages(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(chat_id, invocation.args.integer("chatId"));
  return to_outcome(messages::list_messages(invocation.app, udid, chat_id));
}

Outcome backup_stats(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  return to_outcome(messages::backup_stats(invocation.app, udid));
}

Outcome read_attachment(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(path, invocation.args.text("path"));
  return to_outcome(messages::read_attachment(invocation.app, udid, path));
}

Outcome list_contacts(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  auto contacts = messages::list_contacts(invocation.app, udid);
  if (!contacts) return fail(std::move(contacts.error()));
  return messages::contact_map_json(*contacts);
}

Outcome get_contact_detail(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(contact_id, invocation.args.integer("contactId"));
  return to_outcome(messages::get_contact_detail(invocation.app, udid, contact_id));
}

Outcome get_contact_avatar(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(contact_id, invocation.args.integer("contactId"));
  return to_outcome(messages::get_contact_avatar(invocation.app, udid, contact_id));
}

// The search helper replaces these two.
Outcome udid_only(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  (void)udid;
  return not_available(invocation);
}

Outcome search_messages(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(query, invocation.args.text("query"));
  const Decoder<Json> filters_decoder = [](const Json& value) -> std::expected<Json, std::string> {
    auto fields = RecordFields::read(value, "SearchFilters",
                                     {"chat_id", "chat_ids", "from_ms", "to_ms", "content", "include_deleted"});
    if (!fields) return std::unexpected(fields.error());
    return value;
  };
  VLM_ARG(filters, invocation.args.optional<Json>("filters", filters_decoder));
  (void)udid;
  (void)query;
  (void)filters;
  return not_available(invocation);
}

constexpr CommandEntry commands[] = {
    {"list_chats", ExecutionClass::task, list_chats},
    {"list_messages", ExecutionClass::task, list_messages},
    {"search_messages", ExecutionClass::task, search_messages},
    {"prewarm_search_index", ExecutionClass::task_blocking_detached, udid_only},
    {"backup_stats", ExecutionClass::task, backup_stats},
    {"read_attachment", ExecutionClass::task_blocking, read_attachment},
    {"list_contacts", ExecutionClass::task, list_contacts},
    {"get_contact_detail", ExecutionClass::task, get_contact_detail},
    {"get_contact_avatar", ExecutionClass::task, get_contact_avatar},
};

}  // namespace

std::span<const CommandEntry> message_commands() { return commands; }

}  // namespace vlm::app
