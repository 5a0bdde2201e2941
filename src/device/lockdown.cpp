#include "device/lockdown.hpp"

#include <thread>
#include <vector>

#include "util/text.hpp"
#include "util/unicode_text.hpp"

namespace vlm::device {

namespace {

constexpr std::string_view no_answer_text = "The device didn't answer. Reconnect it and try again.";

std::vector<std::string> lockdown_get(std::string_view udid, std::string_view domain, std::string_view key) {
  return {"lockdown", "get", "--udid", std::string(udid), "--domain", std::string(domain), "--key", std::string(key)};
}

ToolOutcome lockdown_run(std::vector<std::string> arguments, std::chrono::milliseconds limit) {
  return run_device_tool(
      {.arguments = std::move(arguments), .time_limit = limit, .lockdown = true, .error_record_fails = true});
}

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
  if (auto value = read_yes_no(util::utf8_lossy(outcome.standard_output))) return *value;
  return std::unexpected(std::string(empty_answer_text));
}

}  // namespace

std::optional<bool> read_yes_no(std::string_view standard_output) {
  const std::string lower = util::unicode_lowercase(standard_output);
  if (util::trim(lower).empty()) return std::nullopt;
  return contains(lower, "true");
}

std::string engine_failure_message(std::string_view error_output) {
  for (std::string_view line : lines_last_first(error_output)) {
    if (line.empty() || contains(line, "Warning") || contains(line, "warnings.warn")) continue;
    return std::string(line);
  }
  return "pymobiledevice3 command failed.";
}

std::string tool_failure_sentence(const ToolOutcome& outcome) {
  if (outcome.exit_code == 0 && outcome.error_record && !outcome.error_record->empty()) return *outcome.error_record;
  return engine_failure_message(util::utf8_lossy(outcome.standard_error));
}

std::string pairing_state_of(const ToolOutcome& outcome) {
  switch (outcome.kind) {
    case ToolOutcome::Kind::time_out:
    case ToolOutcome::Kind::no_run:
      return "unknown";
    case ToolOutcome::Kind::success:
      return "paired";
    case ToolOutcome::Kind::failure:
      break;
  }
  const std::string text =
      util::unicode_lowercase(util::utf8_lossy(outcome.standard_output) + util::utf8_lossy(outcome.standard_error));
  // Besides the lockdown error names, the texts the tool logs for the same cases when it exits 0.
  if (contains(text, "pairingdialogresponsepending") || contains(text, "waiting for user dialog approval")) {
    return "prompt";
  }
  if (contains(text, "userdeniedpairing") || contains(text, "refused to trust")) return "denied";
  if (contains(text, "passwordrequired") || contains(text, "password protected")) return "locked";
  return "unknown";
}

std::string pairing_state(std::string_view udid, const LockdownLimits& limits) {
  return pairing_state_of(lockdown_run({"lockdown", "pair", "--udid", std::string(udid)}, limits.pairing));
}

std::expected<bool, std::string> get_wifi_backups(std::string_view udid, const LockdownLimits& limits) {
  return yes_no_query(lockdown_run(lockdown_get(udid, "com.apple.mobile.wireless_lockdown", "EnableWifiConnections"),
                                   limits.wifi_query),
                      no_answer_text, "The device didn't answer the Wi-Fi check. Reconnect it and try again.");
}

std::expected<void, std::string> set_wifi_backups(std::string_view udid, bool enable, const LockdownLimits& limits) {
  const ToolOutcome outcome =
      lockdown_run({"lockdown", "wifi-connections", "--udid", std::string(udid), "--state", enable ? "on" : "off"},
                   limits.wifi_switch);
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
  return {};
}

std::expected<bool, std::string> get_backup_encryption(std::string_view udid, const LockdownLimits& limits) {
  std::string sentence;
  for (int attempt = 1; attempt <= limits.encryption_attempts; ++attempt) {
    // The pause is outside the lock, so other lockdown queries may run in between.
    if (attempt > 1) std::this_thread::sleep_for(limits.encryption_retry_pause);
    auto answer = yes_no_query(
        lockdown_run(lockdown_get(udid, "com.apple.mobile.backup", "WillEncrypt"), limits.encryption_query),
        "The encryption check timed out. Reconnect the device and try again.",
        "The device didn't answer the encryption check. Reconnect it and try again.");
    if (answer) return *answer;
    sentence = std::move(answer.error());
  }
  return std::unexpected(std::move(sentence));
}

}  // namespace vlm::device
