/*
 * Runs the tool's lockdown commands and turns their outcomes into values or sentences for the
 * user. The queries and the switch share one path: refuse a phone known to be unpaired, run the
 * tool, translate the outcome, and record the phone as paired once it has answered. Only the
 * encryption query tries again after a failure. The functions that read error output also serve
 * commands started elsewhere, such as the encryption switch.
 */
#include "device/lockdown.hpp"

#include <thread>
#include <vector>

#include "device/backup_failure.hpp"
#include "device/pairing.hpp"
#include "util/text.hpp"
#include "util/unicode_text.hpp"

namespace vlm::device {

namespace {

constexpr std::string_view no_answer_text = "The device didn't answer. Reconnect it and try again.";

std::vector<std::string> lockdown_get(std::string_view udid, std::string_view domain, std::string_view key) {
  return {"lockdown", "get", "--udid", std::string(udid), "--domain", std::string(domain), "--key", std::string(key)};
}

// With error_record_fails set, a run that exits with 0 but logged an error counts as a failure, so
// callers can't take it for an answer. tool_failure_sentence relies on this when it looks for a
// record beside exit code 0.
ToolOutcome lockdown_run(std::vector<std::string> arguments, std::chrono::milliseconds limit,
                         const LockdownLimits& limits) {
  return run_device_tool({.arguments = std::move(arguments),
                          .time_limit = limit,
                          .stop_grace = limits.stop_grace,
                          .lockdown = true,
                          .error_record_fails = true});
}

// Every lockdown command but the pairing pairs by itself first: on a phone known not to be paired
// it would only wait for the Trust answer, so none is started.
std::optional<std::string> refusal(std::string_view udid) { return unpaired_refusal(udid); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// One yes/no query; the sentences of its time-out and empty answer differ per command.
std::expected<bool, std::string> yes_no_query(ToolOutcome outcome, std::string_view time_out_text,
                                              std::string_view empty_answer_text) {
  switch (outcome.kind) {
    case ToolOutcome::Kind::time_out:
      return std::unexpected(std::string(time_out_text));
    case ToolOutcome::Kind::no_run:
      return std::unexpected(could_not_run_text(outcome));
    case ToolOutcome::Kind::failure:
      return std::unexpected(tool_failure_sentence(outcome));
    case ToolOutcome::Kind::success:
      break;
  }
  // The condition tests whether there is an answer, not what it is: a "false" from the device
  // enters the branch and is returned as false. Only blank output goes on to the error below.
  if (auto value = read_yes_no(util::utf8_lossy(outcome.standard_output))) return *value;
  return std::unexpected(std::string(empty_answer_text));
}

}  // namespace

// Blank output means no answer, which callers must keep apart from no. Other text is yes exactly
// when it contains "true" in any case: "True" gives true, while "False" and "None" give false.
std::optional<bool> read_yes_no(std::string_view standard_output) {
  const std::string lower = util::unicode_lowercase(standard_output);
  if (util::trim(lower).empty()) return std::nullopt;
  return contains(lower, "true");
}

// Reads from the end because a Python traceback closes with the exception itself. For a traceback
// ending in "ValueError: bad" followed by a warning line, the warning is skipped and "ValueError:
// bad" is returned.
std::string engine_failure_message(std::string_view error_output) {
  for (std::string_view line : lines_last_first(error_output)) {
    if (line.empty() || contains(line, "Warning") || contains(line, "warnings.warn")) continue;
    // A record is shown by its text: never the computer's name, the logger or the pid.
    if (const auto record = parse_log_record(line)) return record->text;
    return std::string(line);
  }
  // Reached when the output is empty or holds nothing but blank lines and warnings, so callers
  // always get some text.
  return "pymobiledevice3 command failed.";
}

// The order matters: waiting for the Trust answer explains the failure better than any output. An
// error record counts only beside exit code 0, with a known error's own message preferred to the
// raw record; otherwise the sentence comes from the error output.
std::string tool_failure_sentence(const ToolOutcome& outcome) {
  if (outcome.pairing_wait) return std::string(not_trusted_text);
  if (outcome.exit_code == 0 && outcome.error_record && !outcome.error_record->empty()) {
    if (const auto known = known_tool_error(*outcome.error_record)) return std::string(known->message);
    return *outcome.error_record;
  }
  return engine_failure_message(util::utf8_lossy(outcome.standard_error));
}

std::string pairing_state(std::string_view udid, const LockdownLimits& limits) {
  // The three-argument overload, chosen by its argument list, does the work; this is not a call to
  // itself.
  return vlm::device::pairing_state(udid, limits.pairing, limits.stop_grace);
}

std::expected<bool, std::string> get_wifi_backups(std::string_view udid, const LockdownLimits& limits) {
  if (auto refused = refusal(udid)) return std::unexpected(std::move(*refused));
  auto answer =
      yes_no_query(lockdown_run(lockdown_get(udid, "com.apple.mobile.wireless_lockdown", "EnableWifiConnections"),
                                limits.wifi_query, limits),
                   no_answer_text, "The device didn't answer the Wi-Fi check. Reconnect it and try again.");
  // Tests that an answer arrived, not that it is true: Wi-Fi backups being off proves the pairing
  // just as well.
  if (answer) note_paired(udid);
  return answer;
}

// Success rests on the run's outcome alone; the setting is not read back afterwards.
std::expected<void, std::string> set_wifi_backups(std::string_view udid, bool enable, const LockdownLimits& limits) {
  if (auto refused = refusal(udid)) return std::unexpected(std::move(*refused));
  const ToolOutcome outcome =
      lockdown_run({"lockdown", "wifi-connections", "--udid", std::string(udid), "--state", enable ? "on" : "off"},
                   limits.wifi_switch, limits);
  switch (outcome.kind) {
    case ToolOutcome::Kind::time_out:
      return std::unexpected(std::string(no_answer_text));
    case ToolOutcome::Kind::no_run:
      return std::unexpected(could_not_run_text(outcome));
    case ToolOutcome::Kind::failure:
      return std::unexpected(tool_failure_sentence(outcome));
    case ToolOutcome::Kind::success:
      break;
  }
  note_paired(udid);
  return {};
}

// Tries up to encryption_attempts times and returns the first answer, or the sentence of the last
// failed attempt. With 3 attempts there are at most two pauses, none before the first. The count
// must be at least 1, or the error comes back empty.
std::expected<bool, std::string> get_backup_encryption(std::string_view udid, const LockdownLimits& limits) {
  std::string sentence;
  for (int attempt = 1; attempt <= limits.encryption_attempts; ++attempt) {
    // The pause is outside the lock, so other lockdown queries may run in between.
    if (attempt > 1) std::this_thread::sleep_for(limits.encryption_retry_pause);
    // Repeated for each attempt, since the phone may become known as unpaired during the pause.
    if (auto refused = refusal(udid)) return std::unexpected(std::move(*refused));
    ToolOutcome outcome =
        lockdown_run(lockdown_get(udid, "com.apple.mobile.backup", "WillEncrypt"), limits.encryption_query, limits);
    // Another attempt would only wait for the Trust answer again.
    if (outcome.pairing_wait) return std::unexpected(tool_failure_sentence(outcome));
    // The outcome is moved away here, so its pairing_wait flag has to be read before this call.
    auto answer =
        yes_no_query(std::move(outcome), "The encryption check timed out. Reconnect the device and try again.",
                     "The device didn't answer the encryption check. Reconnect it and try again.");
    if (answer) {
      note_paired(udid);
      return *answer;
    }
    sentence = std::move(answer.error());
  }
  return std::unexpected(std::move(sentence));
}

}  // namespace vlm::device
