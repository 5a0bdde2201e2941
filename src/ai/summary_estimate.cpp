/*
 * Measures what a summary would cover and reports the engine's status, without calling the model.
 * The estimate loads, filters and renders the conversation with the same functions as the run
 * itself, so its counts match the transcript the run would build from the same backup.
 */
#include "ai/summary_estimate.hpp"

#include "ai/model_service.hpp"
#include "ai/transcript.hpp"
#include "backup/open_backup.hpp"
#include "messages/contacts.hpp"
#include "messages/message_list.hpp"

namespace vlm::ai {

Json to_json(const SummaryEstimate& estimate) {
  Json json = Json::object();
  json["messages"] = estimate.messages;
  json["chars"] = estimate.chars;
  json["first_ms"] = estimate.first_ms;
  json["last_ms"] = estimate.last_ms;
  return json;
}

std::expected<SummaryEstimate, std::string> estimate_summary(const host::AppHandle& app, std::string_view udid,
                                                             std::int64_t chat_id, std::optional<std::int64_t> from_ms,
                                                             std::optional<std::int64_t> to_ms) {
  auto backup = backup::open_backup(app, udid);
  if (!backup) return std::unexpected(std::move(backup.error()));
  auto loaded = messages::load_messages(*backup, chat_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // Unreadable contacts do not fail the estimate; an empty map stands in.
  const auto contacts = messages::load_contact_map(*backup).value_or(messages::ContactMap{});

  SummaryEstimate estimate;
  for (const auto& message : *loaded) {
    // Undated messages have no say in the two dates.
    if (!message.date_ms) continue;
    if (!estimate.first_ms || *message.date_ms < *estimate.first_ms) estimate.first_ms = message.date_ms;
    if (!estimate.last_ms || *message.date_ms > *estimate.last_ms) estimate.last_ms = message.date_ms;
  }
  // Filtered only after the loop above, which needs the whole conversation.
  if (from_ms || to_ms) *loaded = filter_by_date_range(*loaded, from_ms, to_ms);
  estimate.messages = loaded->size();
  // Lines of 10 and 5 bytes add 17.
  for (const auto& line : render_transcript_lines(*loaded, contacts)) estimate.chars += line.size() + 1;
  return estimate;
}

Json ai_engine_status() {
  Json status = Json::object();
  status["usable"] = true;
  status["effective"] = "cloud";
  status["provider_label"] = "Google Gemini";
  status["needs_consent"] = true;
  status["credential"] = !read_model_credential().empty();
  // Given even when no file exists there: the path is built, not looked up.
  const auto file = credential_path();
  status["credential_file"] = file ? Json(file->string()) : Json(nullptr);
  return status;
}

}  // namespace vlm::ai
