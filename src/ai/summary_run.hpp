#pragma once
// A summary run: the conversation's transcript cut into parts that fit the model, notes per part,
// notes merged in passes, and one streamed final request, reported as "ai-summary" events. A newer
// run or a cancellation makes a run stale; a stale run sends nothing more.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/model_client.hpp"
#include "host/app_handle.hpp"
#include "util/json.hpp"

namespace vlm::ai {

inline constexpr std::string_view summary_event_name = "ai-summary";
inline constexpr std::string_view no_messages_text = "There are no messages to summarize.";
inline constexpr std::string_view note_separator = "\n\n---\n\n";
inline constexpr std::size_t max_part_requests = 48;
inline constexpr std::size_t smallest_splittable_part = 1'201;

// One model request as the run makes it: the client, or a stand-in for it in tests.
using ModelCaller = std::function<std::expected<std::string, ModelCallError>(
    const AiEngineCfg& engine, std::string_view credential, const GenerationCounter& counter, std::uint64_t generation,
    std::string_view prompt, std::string_view mode, const std::function<void(std::string_view)>& on_delta)>;

struct SummaryJob {
  AiEngineCfg engine;
  std::string credential;
  std::string udid;
  std::int64_t chat_id = 0;
  GenerationCounter counter;
  std::uint64_t generation = 0;
  host::AppHandle app;
  ModelCaller model;  // stream_model_reply when empty
};

// The byte budget of a part: 230,000 for the Anthropic protocol, else 24,000.
std::size_t summary_budget(const AiEngineCfg& engine);

// The parts of at most `budget` bytes; a line longer than the budget is cut at a character boundary.
std::vector<std::string> pack_transcript(const std::vector<std::string>& lines, std::size_t budget);

// The two halves of a part too long for the model, cut at the last line feed before its middle.
std::pair<std::string, std::string> split_part(std::string_view part);

// The event payload: udid, chat_id, then only the field that is set.
Json summary_event_json(std::string_view udid, std::int64_t chat_id, std::string_view field, const Json& value);

// Each sends one event if the run is still current and says whether it was.
bool emit_summary_delta(const SummaryJob& job, std::string_view text);
bool emit_summary_error(const SummaryJob& job, std::string_view code);
bool emit_summary_progress(const SummaryJob& job, std::string_view text);
bool emit_summary_done(const SummaryJob& job);

void run_final_summary(const SummaryJob& job, std::string_view prompt, std::string_view mode);
void summarize_transcript(const SummaryJob& job, const std::vector<std::string>& lines, const std::string& context);

// The worker body, run on the blocking pool.
void summary_task(SummaryJob job, std::vector<std::string> lines, std::string context);

// The command: loads the conversation and makes the run current. The result starts the run on the
// blocking pool without waiting; the command calls it once its answer is given, so that the page
// has the answer before the run's first event. The counter is `AiControl`'s; `model` replaces the
// client in tests.
std::expected<std::function<void()>, std::string> summarize_conversation(
    const host::AppHandle& app, const std::shared_ptr<std::atomic<std::uint64_t>>& counter, std::string_view udid,
    std::int64_t chat_id, std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms,
    ModelCaller model = {});

}  // namespace vlm::ai
