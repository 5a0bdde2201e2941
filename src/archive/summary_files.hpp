#pragma once
// The names of the saved-summary files the summary store keeps in a backup's or an archive's
// folder, and their size cap; here, below both, so that bundles carry them as the store writes them.

#include <cstddef>
#include <string_view>

namespace vlm::archive {

inline constexpr std::string_view plain_summary_file_name = "ai-summaries.json";
inline constexpr std::string_view sealed_summary_file_name = "ai-summaries.enc";
// Larger summary files are refused unread (as unreadable); thousands of summaries take a few MB.
inline constexpr std::size_t summary_file_max_bytes = 128 * 1024 * 1024;

}  // namespace vlm::archive
