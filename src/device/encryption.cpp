#include "device/encryption.hpp"

#include "backup/backup_keys.hpp"
#include "device/backup_failure.hpp"
#include "device/lockdown.hpp"
#include "device/pairing.hpp"
#include "device/tool_run.hpp"
#include "util/text.hpp"

namespace vlm::device {

std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

std::expected<void, std::string> set_backup_encryption(const host::AppHandle& app, std::string_view udid, bool enable,
                                                       const std::string& password) {
  if (password.empty()) return std::unexpected(std::string("A backup password is required."));
  // The switch pairs by itself first and has no time limit: on a phone known not to be paired it
  // would wait for the Trust answer without end.
  if (auto refused = unpaired_refusal(udid)) return std::unexpected(std::move(*refused));
  // The tool takes the password only as an argument of its command line; after "--" it is never
  // read as an option, so a password such as "--help" or "-x" reaches the device as it is.
  const ToolOutcome outcome = run_device_tool(
      {.arguments = {"backup2", "encryption", "--udid", std::string(udid), "--", enable ? "on" : "off", password},
       .error_record_fails = true});
  switch (outcome.kind) {
    case ToolOutcome::Kind::time_out:  // no limit is set; kept for completeness of the outcomes
    case ToolOutcome::Kind::no_run:
      return std::unexpected(redact(could_not_run_text(outcome), password));
    case ToolOutcome::Kind::failure: {
      // The tool's own words only: its record, or the exception line that ends a traceback (whose
      // source lines hold "password" whatever went wrong).
      const std::string words = outcome.exit_code == 0 && outcome.error_record
                                    ? *outcome.error_record
                                    : engine_failure_message(util::utf8_lossy(outcome.standard_error));
      if (words.find("password protected") != std::string::npos) {
        return std::unexpected(std::string(device_locked_text));
      }
      if (!enable &&
          (words.find("PasswordRequired") != std::string::npos || words.find("password") != std::string::npos)) {
        return std::unexpected(std::string("That backup password is incorrect."));
      }
      return std::unexpected(redact(tool_failure_sentence(outcome), password));
    }
    case ToolOutcome::Kind::success:
      break;
  }
  if (enable) {
    backup::remember_backup_password(app, udid, password);
  } else {
    backup::forget_device_backup_secrets(app, udid);
  }
  return {};
}

}  // namespace vlm::device
