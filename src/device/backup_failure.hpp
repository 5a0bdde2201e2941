#pragma once
// Why a backup failed: a kind, a sentence for the user and whether trying again can help.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace vlm::device {

struct BackupError {
  std::string kind;
  std::string message;
  bool retryable = true;

  bool operator==(const BackupError&) const = default;
};

Json to_json(const BackupError& error);

BackupError new_backup_error(std::string kind, std::string message, bool retryable);

inline constexpr std::string_view disk_full_text =
    "There isn't enough free space to finish this backup. Plug in an external USB drive and choose it under "
    "Locations, or free up space on the current archive location, then try again.";
inline constexpr std::string_view not_installed_text =
    "The backup engine (pymobiledevice3) isn't available. Install it, or set VELMARINTH_PMD3 to its path, then try "
    "again.";
inline constexpr std::string_view cancelled_text = "Backup cancelled.";
inline constexpr std::string_view cancelled_on_device_text = "The backup was cancelled on your iOS device.";
inline constexpr std::string_view device_locked_text =
    "Your iOS device is locked. Unlock it (and enter the passcode if prompted on the device), then try again.";
inline constexpr std::string_view not_trusted_text = "Tap \"Trust\" on your iOS device, then try again.";
inline constexpr std::string_view connection_text =
    "Lost connection to your iOS device. Check the cable and try again.";
inline constexpr std::string_view service_port_text =
    "Couldn't reach a service on your iOS device. Unlock it, reconnect it and try again.";
inline constexpr std::string_view internal_error_text =
    "Your iOS device reported an internal error. Restart it, reconnect it and try again.";

// The tool logs the device's own failures as ERROR records and exits 0; for those texts that need
// a sentence of ours, the kind and that sentence.
struct KnownToolError {
  std::string_view kind;
  std::string_view message;
};
std::optional<KnownToolError> known_tool_error(std::string_view record_text);

// The error for a tool that is not there (not retryable), and for a cancelled run.
BackupError not_installed_error();
BackupError cancelled_error();

// Picks the kind from the tool's unrecognised error lines; every result is retryable.
BackupError classify_backup_failure(std::string_view tail);

// What the reader of a backup's error output kept for explaining a failure.
struct BackupReport {
  std::string tail;                       // lines that were neither bar nor note, records by their text
  std::optional<std::string> last_error;  // the text of the last ERROR or CRITICAL record
  bool cancelled_on_device = false;       // the tool logged the user's cancel on the phone
};

// A cancel on the phone first; then the last ERROR record's text alone, when the tool logged one
// (its date, host, logger and pid are never read nor shown); else the tail.
BackupError classify_backup_failure(const BackupReport& report);

// " (2.5 GB was free when it failed.)", in MB below 1 GB.
std::string free_space_suffix(std::uint64_t free_bytes);

}  // namespace vlm::device
