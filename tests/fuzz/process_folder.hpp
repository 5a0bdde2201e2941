#pragma once
// A target's own folder in the temporary folder: made on first use, removed when the process exits,
// so that neither a replay nor a campaign leaves anything behind. One per process.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vlm::fuzzing {

inline const std::filesystem::path*& process_folder_made() {
  static const std::filesystem::path* made = nullptr;
  return made;
}

inline void remove_process_folder() {
  std::error_code ignored;
  if (const auto* made = process_folder_made()) std::filesystem::remove_all(*made, ignored);
}

// "vlm-fuzz-<name>-XXXXXX"; the name of the first call holds.
inline const std::filesystem::path& process_folder(std::string_view name) {
  auto*& made = process_folder_made();
  if (made == nullptr) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("vlm-fuzz-" + std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    // Never destroyed: the exit handler reads it after the statics are gone.
    made = new std::filesystem::path(pattern);
    std::atexit(remove_process_folder);
  }
  return *made;
}

}  // namespace vlm::fuzzing
