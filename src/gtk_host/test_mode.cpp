/*
 * Stands in for native dialogs and the URL launcher by exchanging lines with a test through files
 * in one folder. Each request is logged, then the answers file is read again and the line at the
 * running count is taken. One mutex guards that count and the appends.
 */
#include "gtk_host/test_mode.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "util/atomic_file.hpp"

namespace fs = std::filesystem;

namespace vlm::gtk_host {

std::unique_ptr<TestMode> TestMode::from_environment() {
  const char* folder = std::getenv(test_mode_variable);
  if (folder == nullptr || *folder == '\0') return nullptr;
  return std::make_unique<TestMode>(fs::path(folder));
}

std::expected<Json, std::string> TestMode::next_answer(std::string_view dialog, const Json& request) {
  std::lock_guard lock(mutex_);
  Json asked = Json::object();
  asked["dialog"] = dialog;
  asked["request"] = request;
  // Logged before an answer is sought, so a dialog without one still shows up.
  append_line(folder_ / "dialogs.jsonl", util::to_compact_json(asked));

  const auto text = util::read_file(folder_ / "answers.jsonl");
  std::vector<std::string> lines;
  if (text) {
    std::istringstream stream(*text);
    for (std::string line; std::getline(stream, line);) {
      // Blank lines are not counted, so consumed_ is an index into the non-blank lines only.
      if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
    }
  }
  if (consumed_ >= lines.size()) {
    return std::unexpected("No scripted answer for the " + std::string(dialog) + " dialog.");
  }
  auto entry = util::parse_json(lines[consumed_]);
  // Advanced before the checks: a bad entry is used up, and the messages below number entries from
  // one.
  ++consumed_;
  if (!entry || !entry->is_object()) {
    return std::unexpected("Scripted answer " + std::to_string(consumed_) + " is not a JSON object.");
  }
  const auto kind = entry->find("dialog");
  if (kind == entry->end() || !kind->is_string() || kind->get<std::string>() != dialog) {
    return std::unexpected("Scripted answer " + std::to_string(consumed_) + " is not for the " + std::string(dialog) +
                           " dialog.");
  }
  const auto answer = entry->find("answer");
  // A missing "answer" reads the same as null.
  return answer == entry->end() ? Json(nullptr) : *answer;
}

void TestMode::record_opened_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  append_line(folder_ / "opened-urls.txt", url);
}

void TestMode::append_line(const fs::path& file, const std::string& line) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << line << '\n';
}

}  // namespace vlm::gtk_host
