/*
 * Gives the export tests their files, scripts, tool runs and ZIP contents. A script is written as
 * a plain file and then made executable, and the encoder lookup reads the listing that the bounded
 * tool run returns. A file that cannot be written or a ZIP that cannot be opened throws, while a
 * tool that fails gives an empty optional for the test to check.
 */
#include "export_test_support.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/process.hpp"

namespace vlm::exporting::testing {

void write_file(const fs::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // A failed open leaves the stream in a failed state too, so this check also covers a path whose
  // folder is missing.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

fs::path write_script(const fs::path& path, std::string_view body) {
  write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
  // Replaces the mode instead of adding to it: 0700, 0040 and 0010 make 0750.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // An empty file inserts nothing, which sets a fail state on the string stream but still leaves
  // an empty string to return.
  out << in.rdbuf();
  return out.str();
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::optional<std::string> run_tool(const std::vector<std::string>& argv) {
  platform::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  auto result = platform::run_process(argv, options);
  if (!result || !result->success()) return std::nullopt;
  return result->standard_output;
}

bool ffmpeg_has_encoder(std::string_view name) {
  const auto listing = run_tool({"ffmpeg", "-hide_banner", "-encoders"});
  if (!listing) return false;
  std::istringstream lines(*listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string flags, encoder;
    // The listing puts flags before the name, so " A..... libmp3lame" is read as "A....." and
    // "libmp3lame"; the whole name must match.
    if (words >> flags >> encoder && encoder == name) return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> zip_entries(const fs::path& zip) {
  std::vector<std::pair<std::string, std::string>> entries;
  archive* reader = archive_read_new();
  archive_read_support_format_zip(reader);
  if (archive_read_open_filename(reader, zip.c_str(), 1 << 16) != ARCHIVE_OK) {
    // Nothing else frees the reader, so this must come before the throw.
    archive_read_free(reader);
    throw std::runtime_error("cannot open " + zip.string());
  }
  archive_entry* entry = nullptr;
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    std::string data;
    char buffer[65536];
    for (la_ssize_t n; (n = archive_read_data(reader, buffer, sizeof(buffer))) > 0;) data.append(buffer, n);
    // The entry belongs to the reader and is reused for the next header, so its name is copied
    // here.
    entries.emplace_back(archive_entry_pathname(entry), std::move(data));
  }
  archive_read_free(reader);
  return entries;
}

}  // namespace vlm::exporting::testing
