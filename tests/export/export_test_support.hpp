#pragma once
// What the ffmpeg suites share: a private temporary folder, environment variables set for one test,
// stand-in converters written as shell scripts, and the real ffmpeg for making sample media.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_tree.hpp"

namespace vlm::exporting::testing {

namespace fs = std::filesystem;

struct TempDir : vlm::testing::TempTree {
  TempDir() : TempTree("vlm-export-test") {}
};

using vlm::testing::ScopedEnv;

// Writes an executable /bin/sh script with that body.
fs::path write_script(const fs::path& path, std::string_view body);

void write_file(const fs::path& path, std::string_view contents);
std::string read_text(const fs::path& path);
std::string text_of(const std::vector<std::uint8_t>& bytes);

// Runs the real ffmpeg (or ffprobe) from the search path; the standard output, or none on failure.
std::optional<std::string> run_tool(const std::vector<std::string>& argv);

// Whether the real ffmpeg has that encoder.
bool ffmpeg_has_encoder(std::string_view name);

// What a ZIP holds, read back through libarchive (not our own reader): names and contents in order.
std::vector<std::pair<std::string, std::string>> zip_entries(const fs::path& zip);

}  // namespace vlm::exporting::testing
