// Commands of export and verified export.

#include <cstdlib>

#include "app/command_table.hpp"
#include "export/file_exports.hpp"
#include "util/http.hpp"
#include "verified_export/verified_export.hpp"

#ifndef VLM_TSA_URL
// Used only when the build does not define an authority of its own.
#define VLM_TSA_URL "https://freetsa.org/tsr"
#endif
#ifndef VLM_UPDATE_TEST_OVERRIDES
// Zero unless the build sets it, which leaves the environment variable in timestamp_authority_url
// unread.
#define VLM_UPDATE_TEST_OVERRIDES 0
#endif

namespace vlm::app {

namespace {

// The build's authority. Test builds (the update client's override switch) take
// VELMARINTH_TSA_URL instead, and only a plain-HTTP address on this machine.
std::string timestamp_authority_url() {
  // An ordinary if instead of #if: the branch is compiled in all builds, so it cannot go stale
  // unnoticed, yet it does not run while the switch is 0.
  if (VLM_UPDATE_TEST_OVERRIDES) {
    const char* value = std::getenv("VELMARINTH_TSA_URL");
    // An empty variable counts as unset.
    if (value != nullptr && value[0] != '\0') {
      auto parts = util::parse_url(value);
      // An address that does not parse, has another scheme or names another host is passed over
      // without an error, and the build's authority is used. The return copies the text into a
      // std::string, so the result does not depend on the environment's buffer.
      if (parts && parts->scheme == "http" && util::is_loopback_literal(parts->host)) return value;
    }
  }
  return VLM_TSA_URL;
}

Outcome create_verified_export(const Invocation& invocation) {
  VLM_ARG(id, invocation.args.text("id"));
  VLM_ARG(chat_id, invocation.args.optional_integer("chatId"));
  VLM_ARG(label, invocation.args.optional_text("label"));
  VLM_ARG(dest, invocation.args.path("dest"));
  exporting::VerifiedExportOptions options;
  // Looked up for each export, so a test build picks up the variable's value at the time of the
  // call.
  options.authority.url = timestamp_authority_url();
  return to_outcome(exporting::create_verified_export(invocation.app, id, chat_id, label, dest, options));
}

Outcome video_thumbnail(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(path, invocation.args.path("path"));
  // Decoded so a wrong type is still refused; the poster frame does not depend on it.
  VLM_ARG(mime, invocation.args.optional_text("mime"));
  (void)mime;
  return to_outcome(exporting::video_thumbnail(invocation.app, udid, path));
}

Outcome export_attachment(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(path, invocation.args.path("path"));
  VLM_ARG(dest, invocation.args.path("dest"));
  return to_outcome(exporting::export_attachment(invocation.app, udid, path, dest));
}

Outcome save_text_file(const Invocation& invocation) {
  VLM_ARG(path, invocation.args.path("path"));
  VLM_ARG(contents, invocation.args.text("contents"));
  return to_outcome(exporting::save_text_file(invocation.app, path, contents));
}

// Here the three commands that handle attachments and text files have long work for the blocking
// pool, while the verified export runs as an ordinary task.
constexpr CommandEntry commands[] = {
    {"create_verified_export", ExecutionClass::task, create_verified_export},
    {"video_thumbnail", ExecutionClass::task_blocking, video_thumbnail},
    {"export_attachment", ExecutionClass::task_blocking, export_attachment},
    {"save_text_file", ExecutionClass::task_blocking, save_text_file},
};

}  // namespace

std::span<const CommandEntry> export_commands() { return commands; }

}  // namespace vlm::app
