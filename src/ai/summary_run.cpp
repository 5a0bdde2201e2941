/*
 * Summarizes one conversation in the background and sends the result to the page as events.
 * summarize_conversation loads and renders the messages, takes a new generation and returns the
 * function that starts the task. A transcript that fits one request goes straight to the final
 * summary; a longer one is packed into parts, the parts become notes, and the notes are merged
 * until they fit that request. The shared counter ties the steps together: once it differs from
 * the job's generation, the run stops at its next check. An empty optional between steps means the
 * run is over.
 */
#include "ai/summary_run.hpp"

#include <algorithm>
#include <deque>
#include <memory>

#include <fmt/core.h>

#include "ai/model_service.hpp"
#include "ai/transcript.hpp"
#include "backup/open_backup.hpp"
#include "messages/contacts.hpp"
#include "messages/message_list.hpp"
#include "util/text.hpp"

namespace vlm::ai {

namespace {

using Kind = ModelCallError::Kind;

// The nearest character boundary at or below `position`.
std::size_t boundary_at_or_below(std::string_view text, std::size_t position) {
  // UTF-8 continuation bytes look like 10xxxxxx. In "aé", bytes 61 C3 A9, position 2 falls on A9
  // and moves back to 1; a position at the end stays.
  position = std::min(position, text.size());
  while (position > 0 && position < text.size() && (static_cast<unsigned char>(text[position]) & 0xC0) == 0x80) {
    --position;
  }
  return position;
}

std::string_view trim_start(std::string_view text) {
  // Only the leading whitespace goes: the offset is where the trimmed view starts, which needs
  // util::trim to return a view into this same text.
  const std::string_view trimmed = util::trim(text);
  if (trimmed.empty()) return {};
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

template <typename Iterator>
std::string join_notes(Iterator first, Iterator last) {
  std::string joined;
  for (auto it = first; it != last; ++it) {
    if (it != first) joined += note_separator;
    joined += *it;
  }
  return joined;
}

bool is_current(const SummaryJob& job) { return job.counter->load() == job.generation; }

std::expected<std::string, ModelCallError> request(const SummaryJob& job, std::string_view prompt,
                                                   std::string_view mode,
                                                   const std::function<void(std::string_view)>& on_delta) {
  if (job.model) return job.model(job.engine, job.credential, job.counter, job.generation, prompt, mode, on_delta);
  return stream_model_reply(job.engine, job.credential, job.counter, job.generation, prompt, mode, on_delta);
}

// The generation is compared right before sending, so a replaced run cannot finish or fail the
// run that replaced it in the page.
bool emit_if_current(const SummaryJob& job, std::string_view field, const Json& value) {
  if (!is_current(job)) return false;
  job.app.host().emit(std::string(summary_event_name),
                      util::to_compact_json(summary_event_json(job.udid, job.chat_id, field, value)));
  return true;
}

std::string part_prompt(std::string_view part) {
  return "This is one part of a much longer text-message conversation. Note the main topics, events, or decisions "
         "in this part.\n\n" +
         std::string(part);
}

std::string merge_prompt(std::string_view batch) {
  return "These are notes from consecutive parts of one long conversation. Merge them, dropping duplicates and "
         "minor details.\n\n" +
         std::string(batch);
}

}  // namespace

// Measured in bytes and applied to the transcript or the joined notes alone; the instructions and
// context come on top.
std::size_t summary_budget(const AiEngineCfg& engine) { return engine.provider == "anthropic" ? 230'000 : 24'000; }

// Fills each part greedily with whole lines, so no part exceeds the budget. With a budget of 10,
// lines of 4, 4 and 3 bytes give a part of 9 and a part of 3.
std::vector<std::string> pack_transcript(const std::vector<std::string>& lines, std::size_t budget) {
  std::vector<std::string> parts;
  std::string current;
  for (const auto& whole : lines) {
    std::string_view line = whole;
    // A line over the budget keeps only its beginning, cut between characters.
    if (line.size() > budget) line = line.substr(0, boundary_at_or_below(line, budget));
    if (!current.empty() && current.size() + 1 + line.size() > budget) {
      parts.push_back(std::move(current));
      current.clear();
    } else if (!current.empty()) {
      current += '\n';
    }
    current += line;
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

// Cuts at the last line feed before the middle, or at the middle itself when there is none.
// "aaaa\nbbbb\ncccc" has 14 bytes and middle 7, so the cut is at 4, giving "aaaa" and
// "bbbb\ncccc"; trim_start drops the line feed.
std::pair<std::string, std::string> split_part(std::string_view part) {
  const std::size_t middle = boundary_at_or_below(part, part.size() / 2);
  std::size_t cut = middle;
  // At 0, middle - 1 would wrap and search the whole text.
  if (middle > 0) {
    if (const auto line_feed = part.rfind('\n', middle - 1); line_feed != std::string_view::npos) cut = line_feed;
  }
  return {std::string(part.substr(0, cut)), std::string(trim_start(part.substr(cut)))};
}

Json summary_event_json(std::string_view udid, std::int64_t chat_id, std::string_view field, const Json& value) {
  Json event = Json::object();
  event["udid"] = udid;
  event["chat_id"] = chat_id;
  event[std::string(field)] = value;
  return event;
}

bool emit_summary_delta(const SummaryJob& job, std::string_view text) { return emit_if_current(job, "delta", text); }
bool emit_summary_error(const SummaryJob& job, std::string_view code) { return emit_if_current(job, "error", code); }
bool emit_summary_progress(const SummaryJob& job, std::string_view text) {
  return emit_if_current(job, "progress", text);
}
bool emit_summary_done(const SummaryJob& job) { return emit_if_current(job, "done", true); }

void run_final_summary(const SummaryJob& job, std::string_view prompt, std::string_view mode) {
  const std::function<void(std::string_view)> forward = [&job](std::string_view piece) {
    emit_summary_delta(job, piece);
  };
  // The pieces reach the page through forward, so the reply's text is not sent again. A cancelled
  // reply matches no branch below and sends nothing, leaving the page to the newer run.
  const auto reply = request(job, prompt, mode, forward);
  if (reply) {
    emit_summary_done(job);
  } else if (reply.error().kind == Kind::context_too_long) {
    emit_summary_error(job, "contextTooLong");
  } else if (reply.error().kind == Kind::failed) {
    emit_summary_error(job, reply.error().code);
  }
}

// A part's notes, one request each; a part the model finds too long is halved and both halves
// asked for in its place. Nothing when the run ended (its event already sent).
std::optional<std::vector<std::string>> summarize_parts(const SummaryJob& job, std::vector<std::string> parts) {
  // Empty, so notes are not shown on the page as summary text.
  const std::function<void(std::string_view)> no_deltas;
  std::deque<std::string> queue(std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
  std::size_t requests = 0;
  std::size_t done = 0;
  std::vector<std::string> notes;
  while (!queue.empty()) {
    const std::size_t waiting = queue.size();
    std::string part = std::move(queue.front());
    queue.pop_front();
    if (!is_current(job)) return std::nullopt;
    // Requests refused as too long count too, which bounds how often parts can be split.
    if (++requests > max_part_requests) {
      emit_summary_error(job, "failed");
      return std::nullopt;
    }
    ++done;
    // The total is the finished parts plus the waiting ones, this one included. Of 3 parts the
    // first shows 1 of 3; if it is halved, done drops back to 0, 4 wait, and its first half shows
    // 1 of 4.
    if (!emit_summary_progress(job, fmt::format("Summarizing part {} of {}\u2026", done, done - 1 + waiting))) {
      return std::nullopt;
    }
    auto note = request(job, part_prompt(part), "notes", no_deltas);
    if (note) {
      notes.push_back(std::move(*note));
      continue;
    }
    if (note.error().kind == Kind::cancelled) return std::nullopt;
    if (note.error().kind == Kind::failed) {
      emit_summary_error(job, note.error().code);
      return std::nullopt;
    }
    // Below this size a part is not halved again, and the run ends.
    if (part.size() < smallest_splittable_part) {
      emit_summary_error(job, "contextTooLong");
      return std::nullopt;
    }
    auto [first, second] = split_part(part);
    // The second half goes in first, so the first half is at the front and the notes stay in the
    // conversation's order.
    queue.push_front(std::move(second));
    queue.push_front(std::move(first));
    --done;
  }
  return notes;
}

// One round of merging: every five notes become one; a last note alone is kept as it is.
std::optional<std::vector<std::string>> merge_notes_once(const SummaryJob& job, std::vector<std::string> notes) {
  const std::function<void(std::string_view)> no_deltas;
  std::vector<std::string> merged;
  std::size_t next = 0;
  while (next < notes.size()) {
    if (!is_current(job)) return std::nullopt;
    const std::size_t remaining = notes.size() - next;
    if (remaining == 1) {
      merged.push_back(std::move(notes[next]));
      ++next;
      continue;
    }
    // 12 notes go as 5, 5 and 2 and leave 3; 11 go as 5 and 5 with the last carried over, also 3.
    const std::size_t take = std::min<std::size_t>(5, remaining);
    const auto first = notes.begin() + static_cast<std::ptrdiff_t>(next);
    auto note =
        request(job, merge_prompt(join_notes(first, first + static_cast<std::ptrdiff_t>(take))), "notes", no_deltas);
    next += take;
    if (note) {
      merged.push_back(std::move(*note));
      continue;
    }
    if (note.error().kind == Kind::cancelled) return std::nullopt;
    // Batches are not split at this stage, so one that is too long ends the run.
    emit_summary_error(job, note.error().kind == Kind::context_too_long ? std::string("failed") : note.error().code);
    return std::nullopt;
  }
  return merged;
}

// Notes merged until they fit one request.
std::optional<std::vector<std::string>> merge_notes(const SummaryJob& job, std::vector<std::string> notes,
                                                    std::size_t budget) {
  // Each round lowers the count, as in 30, 6, 2, 1, so the loop ends; a single note is returned
  // whatever its size.
  while (notes.size() >= 2) {
    if (join_notes(notes.begin(), notes.end()).size() <= budget) break;
    if (!is_current(job)) return std::nullopt;
    if (!emit_summary_progress(job, "Combining part summaries\u2026")) return std::nullopt;
    auto merged = merge_notes_once(job, std::move(notes));
    if (!merged) return std::nullopt;
    notes = std::move(*merged);
  }
  return notes;
}

void summarize_transcript(const SummaryJob& job, const std::vector<std::string>& lines, const std::string& context) {
  // No model request is made here; the fixed text goes out as if it were the reply, followed by
  // done.
  if (lines.empty()) {
    if (emit_summary_delta(job, no_messages_text)) emit_summary_done(job);
    return;
  }
  const std::size_t budget = summary_budget(job.engine);
  auto parts = pack_transcript(lines, budget);
  // One part needs no notes: the final request carries the transcript itself.
  if (parts.size() == 1) {
    run_final_summary(job, context + "\nSummarize this conversation at a high level.\n\nTranscript:\n" + parts.front(),
                      "brief");
    return;
  }
  auto notes = summarize_parts(job, std::move(parts));
  if (!notes) return;
  notes = merge_notes(job, std::move(*notes), budget);
  if (!notes) return;
  run_final_summary(job,
                    context +
                        "\nThese are chronological notes from that conversation. Summarize it at a high "
                        "level.\n\n" +
                        join_notes(notes->begin(), notes->end()),
                    "brief-long");
}

void summary_task(SummaryJob job, std::vector<std::string> lines, std::string context) {
  // The run's first event marks where it begins: events carry no run id, and the page tells the
  // queued events of the run this one replaced from this run's own by it, whenever the command's
  // answer reaches the page.
  if (!emit_if_current(job, "reset", true)) return;
  summarize_transcript(job, lines, context);
}

namespace {

// Built by make_shared from parenthesised values, so the member order must match that call.
struct PreparedRun {
  SummaryJob job;
  std::vector<std::string> lines;
  std::string context;
};

}  // namespace

std::expected<std::function<void()>, std::string> summarize_conversation(
    const host::AppHandle& app, const std::shared_ptr<std::atomic<std::uint64_t>>& counter, std::string_view udid,
    std::int64_t chat_id, std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms, ModelCaller model) {
  SummaryJob job{builtin_cloud_engine(), read_model_credential(), std::string(udid), chat_id, counter, 0, app,
                 std::move(model)};
  auto backup = backup::open_backup(app, udid);
  if (!backup) return std::unexpected(std::move(backup.error()));
  auto loaded = messages::load_messages(*backup, chat_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // Without readable contacts the run goes on with an empty map.
  const auto contacts = messages::load_contact_map(*backup).value_or(messages::ContactMap{});
  // Done before both renderings, so transcript and context describe the same messages.
  if (from_ms || to_ms) *loaded = filter_by_date_range(*loaded, from_ms, to_ms);
  auto lines = render_transcript_lines(*loaded, contacts);
  auto context = build_summary_context(*loaded, contacts);

  // fetch_add returns the old value: from 4, the job gets 5 and the counter holds 5, which makes
  // the earlier run stale. It comes after loading, so a failed start leaves that run going.
  job.generation = counter->fetch_add(1) + 1;
  // Shared, since a std::function must be copyable.
  auto run = std::make_shared<PreparedRun>(std::move(job), std::move(lines), std::move(context));
  // Good for one call, since the task moves the prepared data out.
  return [run] {
    // Nobody waits for the run: the job's handle keeps the runtime's state alive while it goes on.
    (void)run->job.app.runtime().spawn_blocking(
        [run] { summary_task(std::move(run->job), std::move(run->lines), std::move(run->context)); });
  };
}

}  // namespace vlm::ai
