#pragma once
// The lockdown settings of one device: pairing, Wi-Fi backups and whether backups are encrypted,
// each a run of the tool's "lockdown" subcommands under the lockdown lock.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "device/tool_run.hpp"

namespace vlm::device {

struct LockdownLimits {
  std::chrono::milliseconds pairing{15'000};
  std::chrono::milliseconds wifi_query{15'000};
  std::chrono::milliseconds wifi_switch{20'000};
  std::chrono::milliseconds encryption_query{15'000};
  std::chrono::milliseconds encryption_retry_pause{900};
  int encryption_attempts = 3;
  std::chrono::milliseconds stop_grace{2000};  // a child at its limit: from SIGTERM to SIGKILL
};

// "paired", "prompt", "denied", "locked" or "unknown"; never an error (see pairing.hpp).
std::string pairing_state(std::string_view udid, const LockdownLimits& limits = {});
std::expected<bool, std::string> get_wifi_backups(std::string_view udid, const LockdownLimits& limits = {});
std::expected<void, std::string> set_wifi_backups(std::string_view udid, bool enable,
                                                  const LockdownLimits& limits = {});
std::expected<bool, std::string> get_backup_encryption(std::string_view udid, const LockdownLimits& limits = {});

// The sentence for a failed run: the last meaningful line of its error output.
std::string engine_failure_message(std::string_view error_output);

// The sentence for a failed outcome: the text of the record the tool logged when it exited 0 (in
// words of ours for the device's usual failures), else engine_failure_message of its error output.
std::string tool_failure_sentence(const ToolOutcome& outcome);

// A yes/no answer printed on standard output; none when it is empty.
std::optional<bool> read_yes_no(std::string_view standard_output);

}  // namespace vlm::device
