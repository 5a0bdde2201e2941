// Commands of summaries and link previews.

#include "ai/link_preview_fetch.hpp"
#include "ai/summary_estimate.hpp"
#include "ai/summary_run.hpp"
#include "ai/summary_store.hpp"
#include "app/command_table.hpp"
#include "app/state.hpp"

namespace vlm::app {

namespace {

// The summary generation counter of `AiControl`, shared with the runs that read it.
std::shared_ptr<std::atomic<std::uint64_t>> generation_counter(const Invocation& invocation) {
  auto control = invocation.app.states().try_get<AiControl>();
  // No registered AiControl gives a null pointer instead of a failure here; summarize_conversation
  // turns that null into its error text.
  if (!control) return nullptr;
  // The aliasing constructor of shared_ptr: the result points at the generation member but shares
  // ownership of the whole AiControl, so the counter stays valid for as long as a run holds it.
  return {control, &control->generation};
}

// Prepares a summary run and answers null before the run itself starts. What
// ai::summarize_conversation returns on success is the work still to be done, so only errors met
// while preparing it can become this command's failure.
Outcome summarize_conversation(const Invocation& invocation) {
  VLM_ARG(udid, invocation.args.text("udid"));
  VLM_ARG(chat_id, invocation.args.integer("chatId"));
  VLM_ARG(from_ms, invocation.args.optional_integer("fromMs"));
  VLM_ARG(to_ms, invocation.args.optional_integer("toMs"));
  auto counter = generation_counter(invocation);
  if (!counter) return fail("summarize_conversation failed: the summary state is missing.");
  auto run = ai::summarize_conversation(invocation.app, counter, udid, chat_id, from_ms, to_ms);
  if (!run) return fail(std::move(run.error()));
  // Only stored here. Calling it in place would let the run's events enter the queue to the page
  // ahead of this answer.
  invocation.after_answer.then(std::move(*run));
  return Json(nullptr);
}

// Takes the same four arguments as summarize_conversation, but its result is the answer itself: it
// hands over no work for later and needs no generation counter.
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
  VLM_ARG(summary, invocation.args.required<ai::PersistedSummary>("summary", ai::decode_persisted_summary));
  return to_outcome(ai::save_ai_summary(invocation.app, id, summary));
}

Outcome load_ai_summaries(const Invocation& invocation) {
  VLM_ARG(id, invocation.args.text("id"));
  return ai::to_json(ai::load_ai_summaries(invocation.app, id));
}

Outcome delete_ai_summary(const Invocation& invocation) {
  VLM_ARG(id, invocation.args.text("id"));
  VLM_ARG(chat_id, invocation.args.integer("chatId"));
  return to_outcome(ai::delete_ai_summary(invocation.app, id, chat_id));
}

// Cancels by moving the shared counter on, for example from 4 to 5. Runs hold the same counter
// through generation_counter, so they can see the change. The answer is null whether or not a run
// was under way.
Outcome cancel_ai_summary(const Invocation& invocation) {
  invocation.app.state<AiControl>().generation.fetch_add(1);
  return Json(nullptr);
}

Outcome fetch_link_preview(const Invocation& invocation) {
  VLM_ARG(url, invocation.args.text("url"));
  auto preview = ai::fetch_link_preview(url, ai::link_fetch_settings());
  if (!preview) return fail(std::move(preview.error()));
  return ai::to_json(*preview);
}

// The immediate entries run on the main thread, so their handlers have to stay short. The link
// preview waits on the network and therefore runs wholly on the blocking pool, where it holds no
// task worker.
constexpr CommandEntry commands[] = {
    {"summarize_conversation", ExecutionClass::task_blocking, summarize_conversation},
    {"estimate_summary", ExecutionClass::task, estimate_summary},
    {"ai_engine_status", ExecutionClass::task, ai_engine_status},
    {"save_ai_summary", ExecutionClass::immediate, save_ai_summary},
    {"load_ai_summaries", ExecutionClass::immediate, load_ai_summaries},
    {"delete_ai_summary", ExecutionClass::immediate, delete_ai_summary},
    {"cancel_ai_summary", ExecutionClass::immediate, cancel_ai_summary},
    {"fetch_link_preview", ExecutionClass::task_on_blocking_pool, fetch_link_preview},
};

}  // namespace

std::span<const CommandEntry> ai_commands() { return commands; }

}  // namespace vlm::app
