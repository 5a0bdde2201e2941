// Commands of summaries and link previews.

#include "ai/summary_estimate.hpp"
#include "ai/summary_run.hpp"
#include "app/command_table.hpp"
#include "app/state.hpp"

namespace vlm::app {

namespace {

// A `PersistedSummary`: every field required.
std::expected<Json, std::string> decode_persisted_summary(const Json& value) {
  auto fields =
      RecordFields::read(value, "PersistedSummary", {"chat_id", "text", "engine_label", "cloud", "generated_at"});
  if (!fields) return std::unexpected(fields.error());
  Json summary = Json::object();
  auto chat_id = fields->required<std::int64_t>("chat_id", decode_i64);
  if (!chat_id) return std::unexpected(chat_id.error());
  summary["chat_id"] = *chat_id;
  for (const auto key : {"text", "engine_label"}) {
    auto text = fields->required<std::string>(key, decode_text);
    if (!text) return std::unexpected(text.error());
    summary[key] = *text;
  }
  auto cloud = fields->required<bool>("cloud", decode_bool);
  if (!cloud) return std::unexpected(cloud.error());
  summary["cloud"] = *cloud;
  auto generated_at = fields->required<std::int64_t>("generated_at", decode_i64);
  if (!generated_at) return std::unexpected(generated_at.error());
  summary["generated_at"] = *generated_at;
  return summary;
}

// The summary generation counter of `AiControl`, shared with the runs that read it.
std::shared_ptr<std::atomic<std::uint64_t>> generation_counter(const Invocation& invocation) {
  auto control = invocation.app.states().try_get<AiControl>();
  if (!control) return nullptr;
  return {control, &control->generation};
}

Outcome summarize_conversation(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(chat_id, invocation.args.integer("chatId"));
  VLM_ARG(from_ms, invocation.args.optional_integer("fromMs"));
  VLM_ARG(to_ms, invocation.args.optional_integer("toMs"));
  auto counter = generation_counter(invocation);
  if (!counter) return fail("summarize_conversation failed: the summary state is missing.");
  return to_outcome(ai::summarize_conversation(invocation.app, counter, udid, chat_id, from_ms, to_ms));
}

Outcome estimate_summary(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(chat_id, invocation.args.integer("chatId"));
  VLM_ARG(from_ms, invocation.args.optional_integer("fromMs"));
  VLM_ARG(to_ms, invocation.args.optional_integer("toMs"));
  auto estimate = ai::estimate_summary(invocation.app, udid, chat_id, from_ms, to_ms);
  if (!estimate) return fail(std::move(estimate.error()));
  return ai::to_json(*estimate);
}

Outcome ai_engine_status(const Invocation&) { return ai::ai_engine_status(); }

Outcome save_ai_summary(const Invocation& invocation) {
  VLM_ARG(id, invocation.args.text("id"));
  VLM_ARG(summary, invocation.args.required<Json>("summary", decode_persisted_summary));
  (void)id;
  (void)summary;
  return not_available(invocation);
}

Outcome load_ai_summaries(const Invocation& invocation) {
  VLM_ARG(id, invocation.args.text("id"));
  (void)id;
  return not_available(invocation);
}

Outcome delete_ai_summary(const Invocation& invocation) {
  VLM_ARG(id, invocation.args.text("id"));
  VLM_ARG(chat_id, invocation.args.integer("chatId"));
  (void)id;
  (void)chat_id;
  return not_available(invocation);
}

Outcome cancel_ai_summary(const Invocation& invocation) {
  invocation.app.state<AiControl>().generation.fetch_add(1);
  return Json(nullptr);
}

Outcome fetch_link_preview(const Invocation& invocation) {
  VLM_ARG(url, invocation.args.text("url"));
  (void)url;
  return not_available(invocation);
}

constexpr CommandEntry commands[] = {
    {"summarize_conversation", ExecutionClass::task_blocking, summarize_conversation},
    {"estimate_summary", ExecutionClass::task, estimate_summary},
    {"ai_engine_status", ExecutionClass::task, ai_engine_status},
    {"save_ai_summary", ExecutionClass::immediate, save_ai_summary},
    {"load_ai_summaries", ExecutionClass::immediate, load_ai_summaries},
    {"delete_ai_summary", ExecutionClass::immediate, delete_ai_summary},
    {"cancel_ai_summary", ExecutionClass::immediate, cancel_ai_summary},
    {"fetch_link_preview", ExecutionClass::task, fetch_link_preview},
};

}  // namespace

std::span<const CommandEntry> ai_commands() { return commands; }

}  // namespace vlm::app
