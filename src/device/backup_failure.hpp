#pragma once
// Why a backup failed: a kind, a sentence for the user and whether trying again can help.

#include <cstdint>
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

// The error for a tool that is not there (not retryable), and for a cancelled run.
BackupError not_installed_error();
BackupError cancelled_error();

// Picks the kind from the tool's unrecognised error lines; every result is retryable.
BackupError classify_backup_failure(std::string_view tail);

// " (2.5 GB was free when it failed.)": the bytes in GiB with one decimal.
std::string free_space_suffix(std::uint64_t free_bytes);

}  // namespace vlm::device
