#pragma once
// The host's test mode, for end-to-end tests that cannot press native buttons. Enabled when
// VELMARINTH_TEST_DIALOGS names a folder:
//   answers.jsonl     read by the host: one scripted answer per line, taken in order,
//                     {"dialog": "open" | "save" | "message", "answer": <what the user chose>}
//                     (a path, a list of paths or null; for a message box the button's label,
//                     or null for closing it)
//   dialogs.jsonl     written by the host: one line per dialog asked for, with its arguments
//   opened-urls.txt   written by the host: one line per URL the opener would have launched
// The test may append answers at any time; each dialog reads the file afresh.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace vlm::gtk_host {

inline constexpr const char* test_mode_variable = "VELMARINTH_TEST_DIALOGS";

class TestMode {
 public:
  static std::unique_ptr<TestMode> from_environment();

  explicit TestMode(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Records the request and takes the next scripted answer, which must be for this kind of dialog.
  std::expected<Json, std::string> next_answer(std::string_view dialog, const Json& request);

  void record_opened_url(const std::string& url);

 private:
  void append_line(const std::filesystem::path& file, const std::string& line);

  std::filesystem::path folder_;
  std::mutex mutex_;
  std::size_t consumed_ = 0;
};

}  // namespace vlm::gtk_host
