// Commands of export and verified export.

#include "app/command_table.hpp"
#include "export/file_exports.hpp"

namespace vlm::app {

namespace {

Outcome create_verified_export(const Invocation& invocation) {
  VLM_ARG(id, invocation.args.text("id"));
  VLM_ARG(chat_id, invocation.args.optional_integer("chatId"));
  VLM_ARG(label, invocation.args.optional_text("label"));
  VLM_ARG(dest, invocation.args.text("dest"));
  (void)id;
  (void)chat_id;
  (void)label;
  (void)dest;
  return not_available(invocation);
}

Outcome video_thumbnail(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(path, invocation.args.text("path"));
  // Decoded so a wrong type is still refused; the poster frame does not depend on it.
  VLM_ARG(mime, invocation.args.optional_text("mime"));
  (void)mime;
  return to_outcome(exporting::video_thumbnail(invocation.app, udid, path));
}

Outcome export_attachment(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(path, invocation.args.text("path"));
  VLM_ARG(dest, invocation.args.text("dest"));
  return to_outcome(exporting::export_attachment(invocation.app, udid, path, dest));
}

Outcome save_text_file(const Invocation& invocation) {
  VLM_ARG(path, invocation.args.text("path"));
  VLM_ARG(contents, invocation.args.text("contents"));
  return to_outcome(exporting::save_text_file(invocation.app, path, contents));
}

constexpr CommandEntry commands[] = {
    {"create_verified_export", ExecutionClass::task, create_verified_export},
    {"video_thumbnail", ExecutionClass::task_blocking, video_thumbnail},
    {"export_attachment", ExecutionClass::task_blocking, export_attachment},
    {"save_text_file", ExecutionClass::task_blocking, save_text_file},
};

}  // namespace

std::span<const CommandEntry> export_commands() { return commands; }

}  // namespace vlm::app
