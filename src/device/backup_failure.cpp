/*
 * Turns what a failed backup run left behind into one kind, one sentence and a retry flag. A
 * report is judged in stages: a cancel on the device, then the known texts of the last logged
 * error, then the fragment rules over that error or, when none was logged, over the tail. A stage
 * that matches ends the search, so the order of the stages and of the rule table decides the
 * result. No state is kept between calls.
 */
#include "device/backup_failure.hpp"

#include <fmt/format.h>

#include "device/tool_run.hpp"
#include "util/text.hpp"
#include "util/unicode_text.hpp"

namespace vlm::device {

namespace {

constexpr std::string_view ssl_text =
    "Couldn't make a secure connection to your iOS device. If it's running iOS 12 or earlier, this computer also "
    "needs OpenSSL installed for the backup engine to talk to it (e.g. \"brew install openssl\"). Reconnect the "
    "device and try again.";
constexpr std::string_view locked_text = device_locked_text;
constexpr std::string_view encrypted_text =
    "This device has encrypted local backups enabled. Enter the backup password when prompted, or disable "
    "\"Encrypt Local Backup\" in Finder, then try again.";

// A fragment must be lower case, since it is searched for in lowered text. Narrow fragments have
// to stand above broad ones: with "password" above "password protected", a locked device would be
// reported as Encrypted.
struct Rule {
  std::string_view fragment;
  std::string_view kind;
  std::string_view message;
};

// In order: the first fragment found anywhere in the lowered tail decides. "not enough disk space"
// and "password protected" are the device tool's own texts for a full disk and a locked device.
constexpr Rule rules[] = {
    {"no space left", "DiskFull", disk_full_text},
    {"not enough space", "DiskFull", disk_full_text},
    {"not enough disk space", "DiskFull", disk_full_text},
    {"errno 28", "DiskFull", disk_full_text},
    {"winerror 112", "DiskFull", disk_full_text},
    {"disk full", "DiskFull", disk_full_text},
    {"sslerror", "SslHandshake", ssl_text},
    {"ssleoferror", "SslHandshake", ssl_text},
    {"unsafe_legacy_renegotiation", "SslHandshake", ssl_text},
    {"handshake failure", "SslHandshake", ssl_text},
    {"operation not permitted", "DeviceLocked", locked_text},
    {"passcode", "DeviceLocked", locked_text},
    {"locked", "DeviceLocked", locked_text},  // unless the tail mentions "lock_sync"
    {"keychain", "DeviceLocked", locked_text},
    {"password protected", "DeviceLocked", locked_text},
    {"not trusted", "NotTrusted", not_trusted_text},
    {"pairing", "NotTrusted", not_trusted_text},
    {"trust", "NotTrusted", not_trusted_text},
    {"encrypt", "Encrypted", encrypted_text},
    {"password", "Encrypted", encrypted_text},
    {"not found", "Connection", connection_text},
    {"no device", "Connection", connection_text},
    {"connection", "Connection", connection_text},
};

}  // namespace

Json to_json(const BackupError& error) {
  Json out = Json::object();
  out["kind"] = error.kind;
  out["message"] = error.message;
  out["retryable"] = error.retryable;
  return out;
}

BackupError new_backup_error(std::string kind, std::string message, bool retryable) {
  return BackupError{std::move(kind), std::move(message), retryable};
}

BackupError not_installed_error() { return new_backup_error("NotInstalled", std::string(not_installed_text), false); }

BackupError cancelled_error() { return new_backup_error("Cancelled", std::string(cancelled_text), true); }

// The comparison is case-sensitive and covers the whole text, except for the two prefixes that end
// in a colon and a space. Anything else yields nothing, and classify_backup_failure then falls
// back to the fragment rules.
std::optional<KnownToolError> known_tool_error(std::string_view text) {
  // __main__'s texts for NoDeviceConnectedError, DeviceNotFoundError, ConnectionTerminatedError,
  // ConnectionFailedError and InternalError (which may carry the device's detail after a colon).
  if (text == "Device is not connected" || text.starts_with("Device not found: ") ||
      text == "Connection was terminated abruptly") {
    return KnownToolError{"Connection", connection_text};
  }
  // No fragment rule matches this text ("connect to" does not contain "connection"), so without
  // this line it would end as Unknown.
  if (text == "Failed to connect to service port.") return KnownToolError{"Connection", service_port_text};
  if (text == "Device is password protected. Please unlock and retry") {
    return KnownToolError{"DeviceLocked", device_locked_text};
  }
  // "Device is not paired" needs its exact match here, as the rules know "pairing" but not
  // "paired".
  if (text == "User refused to trust this computer" || text == "Device is not paired") {
    return KnownToolError{"NotTrusted", not_trusted_text};
  }
  // The detail after the colon is neither shown nor searched: "Internal Error: disk full" stays
  // Unknown and does not become DiskFull.
  if (text == "Internal Error" || text.starts_with("Internal Error: ")) {
    return KnownToolError{"Unknown", internal_error_text};
  }
  return std::nullopt;
}

BackupError classify_backup_failure(const BackupReport& report) {
  if (report.cancelled_on_device) return new_backup_error("Cancelled", std::string(cancelled_on_device_text), true);
  // Once an error was logged the tail is not consulted, even if no rule fits the error. An empty
  // error text counts too and gives the plain "Backup failed."
  if (report.last_error) {
    if (const auto known = known_tool_error(*report.last_error)) {
      return new_backup_error(std::string(known->kind), std::string(known->message), true);
    }
    return classify_backup_failure(*report.last_error);
  }
  return classify_backup_failure(report.tail);
}

BackupError classify_backup_failure(std::string_view tail) {
  const std::string lowered = util::unicode_lowercase(tail);
  const bool lock_sync = lowered.find("lock_sync") != std::string::npos;
  // The table's order decides, not the position in the text: a tail with "connection lost"
  // followed by "no space left" gives DiskFull.
  for (const Rule& rule : rules) {
    if (lowered.find(rule.fragment) == std::string::npos) continue;
    // Skips this one rule and goes on, because "lock_sync" anywhere makes "locked" ambiguous. A
    // tail with "lock_sync", "locked" and "pairing" therefore gives NotTrusted.
    if (rule.fragment == "locked" && lock_sync) continue;
    return new_backup_error(std::string(rule.kind), std::string(rule.message), true);
  }
  // Reads the original tail, not the lowered copy, so the user sees the line in its own case. For
  // "A\nFoo\n" the message is "Backup failed: Foo".
  for (std::string_view line : lines_last_first(tail)) {
    if (!line.empty()) return new_backup_error("Unknown", "Backup failed: " + std::string(line), true);
  }
  return new_backup_error("Unknown", "Backup failed.", true);
}

// The leading space lets the result be appended directly to a finished sentence.
std::string free_space_suffix(std::uint64_t free_bytes) {
  return fmt::format(" ({} was free when it failed.)", util::space_text(free_bytes));
}

}  // namespace vlm::device
