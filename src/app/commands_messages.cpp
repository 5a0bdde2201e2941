// Commands of the message, contact and search databases.

#include "app/command_table.hpp"
#include "messages/message_commands.hpp"
#include "messages/picture_handout.hpp"
#include "messages/search.hpp"

namespace vlm::app {

namespace {

Outcome list_chats(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  auto list = messages::list_chats(invocation.app, udid);
  if (!list) return fail(std::move(list.error()));
  // The list is written straight to JSON text and not built as a Json document first, which spares
  // a second copy of a long answer.
  return AnswerValue::written(messages::conversations_json(*list));
}

// Lists a chat's messages, whole or through a window. With neither newest nor around, the window
// stays empty. With newest 200 it is {200, nothing}; with around 5120 and count 50 it is {50,
// 5120}.
Outcome list_messages(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(chat_id, invocation.args.integer("chatId"));
  // A page opening a long conversation asks for its newest messages first, and for a search hit
  // the messages around it.
  VLM_ARG(newest, invocation.args.optional_integer("newest"));
  VLM_ARG(around, invocation.args.optional_integer("around"));
  std::optional<messages::MessageWindow> window;
  // Checked before either value is used; otherwise the around branch would silently overwrite the
  // window set for newest.
  if (newest && around) return fail("Ask for the newest messages or the messages around one, not both.");
  if (newest) {
    // Has to come before the cast: size_t is unsigned, so -1 would turn into an enormous count
    // instead of an error.
    if (*newest < 1) return fail("The number of newest messages must be at least 1.");
    window = messages::MessageWindow{static_cast<std::size_t>(*newest), std::nullopt};
  }
  if (around) {
    // Read only together with around; in the other cases a count sent by the page is ignored, even
    // one of the wrong type.
    VLM_ARG(count, invocation.args.integer("count"));
    if (count < 1) return fail("The number of messages must be at least 1.");
    window = messages::MessageWindow{static_cast<std::size_t>(count), around};
  }
  // On success this is already the finished JSON text, so it is moved into the answer as it is.
  // Passing it through to_outcome would quote it as one long string.
  auto text = messages::list_messages(invocation.app, udid, chat_id, window);
  if (!text) return fail(std::move(text.error()));
  return AnswerValue::written(std::move(*text));
}

Outcome backup_stats(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  return to_outcome(messages::backup_stats(invocation.app, udid));
}

Outcome read_attachment(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(path, invocation.args.path("path"));
  return to_outcome(messages::read_attachment(invocation.app, udid, path));
}

Outcome attachment_thumbnail(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(path, invocation.args.path("path"));
  return to_outcome(messages::attachment_thumbnail(invocation.app, udid, path));
}

// An address of the page scheme that serves the picture, so that no picture crosses the bridge as text.
Outcome attachment_picture_url(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(path, invocation.args.path("path"));
  return to_outcome(messages::attachment_picture_address(invocation.app, udid, path));
}

Outcome list_contacts(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  auto contacts = messages::list_contacts(invocation.app, udid);
  if (!contacts) return fail(std::move(contacts.error()));
  // Like the chat list, the contact map is written directly as text.
  return AnswerValue::written(messages::contact_map_text(*contacts));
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

// The filters record: an object of its snake_case fields (others ignored) or an array of the six
// values in field order. Null stands for absent, except that include_deleted, when given, must be
// a boolean; absent, it is true.
std::expected<messages::SearchFilters, std::string> decode_search_filters(const Json& value) {
  // The names double as the positions of the array form, so a reordering would change the meaning
  // of records sent as arrays.
  auto fields = RecordFields::read(value, "SearchFilters",
                                   {"chat_id", "chat_ids", "from_ms", "to_ms", "content", "include_deleted"});
  if (!fields) return std::unexpected(fields.error());
  // Decoders with a spelled-out value type, because the calls to optional below name no template
  // argument of their own.
  const Decoder<std::int64_t> integer = decode_i64;
  const Decoder<std::vector<std::int64_t>> integers = decode_i64_list;
  const Decoder<std::string> text = decode_text;

  messages::SearchFilters filters;
  // Two layers: the outer one says whether the field decoded, the inner one whether it was given.
  // An absent chat_id passes the check and leaves the filter empty; a chat_id of the wrong type
  // stops the decoding. The fields below follow the same pattern, and the first bad one decides
  // the error.
  auto chat_id = fields->optional("chat_id", integer);
  if (!chat_id) return std::unexpected(chat_id.error());
  filters.chat_id = *chat_id;
  auto chat_ids = fields->optional("chat_ids", integers);
  if (!chat_ids) return std::unexpected(chat_ids.error());
  filters.chat_ids = std::move(*chat_ids);
  auto from_ms = fields->optional("from_ms", integer);
  if (!from_ms) return std::unexpected(from_ms.error());
  filters.from_ms = *from_ms;
  auto to_ms = fields->optional("to_ms", integer);
  if (!to_ms) return std::unexpected(to_ms.error());
  filters.to_ms = *to_ms;
  auto content = fields->optional("content", text);
  if (!content) return std::unexpected(content.error());
  filters.content = std::move(*content);
  // Read with find and not with optional, so that a null reaches decode_bool and is refused. When
  // the field is absent, the default in SearchFilters stands.
  if (const Json* include_deleted = fields->find("include_deleted")) {
    auto flag = decode_bool(*include_deleted);
    if (!flag) return std::unexpected(flag.error());
    filters.include_deleted = *flag;
  }
  return filters;
}

Outcome search_messages(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(query, invocation.args.text("query"));
  VLM_ARG(filters, invocation.args.optional<messages::SearchFilters>("filters", decode_search_filters));
  // A call without filters searches with a default SearchFilters, the same values that a record
  // with no fields decodes to.
  auto hits = messages::search_messages(invocation.app, udid, query, filters.value_or(messages::SearchFilters{}));
  if (!hits) return fail(std::move(hits.error()));
  return AnswerValue::written(messages::search_hits_json(*hits));
}

// Answers at once; the build runs on the blocking pool and reports only to standard error.
Outcome prewarm_search_index(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  // Nothing is returned to check, so the page gets null even if the build later fails.
  messages::prewarm_search_index(invocation.app, udid);
  return Json(nullptr);
}

// The class follows the work: reading an attachment or making its thumbnail is long work for the
// blocking pool, while attachment_picture_url only answers with an address and stays an ordinary
// task. The detached class belongs to the prewarm, which answers without waiting for its build.
constexpr CommandEntry commands[] = {
    {"list_chats", ExecutionClass::task, list_chats},
    {"list_messages", ExecutionClass::task, list_messages},
    {"search_messages", ExecutionClass::task, search_messages},
    {"prewarm_search_index", ExecutionClass::task_blocking_detached, prewarm_search_index},
    {"backup_stats", ExecutionClass::task, backup_stats},
    {"read_attachment", ExecutionClass::task_blocking, read_attachment},
    {"attachment_thumbnail", ExecutionClass::task_blocking, attachment_thumbnail},
    {"attachment_picture_url", ExecutionClass::task, attachment_picture_url},
    {"list_contacts", ExecutionClass::task, list_contacts},
    {"get_contact_detail", ExecutionClass::task, get_contact_detail},
    {"get_contact_avatar", ExecutionClass::task, get_contact_avatar},
};

}  // namespace

std::span<const CommandEntry> message_commands() { return commands; }

}  // namespace vlm::app
