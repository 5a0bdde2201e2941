// Commands of the message, contact and search databases.

#include "app/command_table.hpp"

namespace vlm::app {

namespace {

Outcome udid_only(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  (void)udid;
  return not_available(invocation);
}

Outcome udid_and_chat(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(chat_id, invocation.args.integer("chatId"));
  (void)udid;
  (void)chat_id;
  return not_available(invocation);
}

Outcome udid_and_contact(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(contact_id, invocation.args.integer("contactId"));
  (void)udid;
  (void)contact_id;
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

Outcome read_attachment(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(path, invocation.args.text("path"));
  (void)udid;
  (void)path;
  return not_available(invocation);
}

constexpr CommandEntry commands[] = {
    {"list_chats", ExecutionClass::task, udid_only},
    {"list_messages", ExecutionClass::task, udid_and_chat},
    {"search_messages", ExecutionClass::task, search_messages},
    {"prewarm_search_index", ExecutionClass::task_blocking_detached, udid_only},
    {"backup_stats", ExecutionClass::task, udid_only},
    {"read_attachment", ExecutionClass::task_blocking, read_attachment},
    {"list_contacts", ExecutionClass::task, udid_only},
    {"get_contact_detail", ExecutionClass::task, udid_and_contact},
    {"get_contact_avatar", ExecutionClass::task, udid_and_contact},
};

}  // namespace

std::span<const CommandEntry> message_commands() { return commands; }

}  // namespace vlm::app
