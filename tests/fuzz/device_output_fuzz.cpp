// What the device tool prints, through each of its readers: the device listing (JSON on standard
// output), and the error output's lines (tqdm's progress bar, coloredlogs records, a record glued
// to a bar, the last error record, the pairing wait, the failure classes). Every reader takes any
// bytes; the progress read is a percentage, and a record found inside a line starts within it.
#include <string>

#include "device/backup_failure.hpp"
#include "device/backup_progress.hpp"
#include "device/discovery.hpp"
#include "device/lockdown.hpp"
#include "device/tool_run.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vlm::device;
  const std::string_view text = vlm::fuzz::text_of(data, size);
  if (const auto listing = parse_device_listing(text)) (void)merge_device_list(*listing);
  (void)read_yes_no(text);
  (void)last_number_line(text);
  (void)last_error_record(text);
  (void)classify_backup_failure(text);
  std::size_t scanned = 0;
  (void)shows_pairing_wait(text, scanned);
  VLM_FUZZ_CHECK(scanned <= text.size());
  for (const auto line : lines_last_first(text)) {
    (void)parse_clock_duration(line);
    (void)known_tool_error(line);
    if (const auto progress = parse_progress_line(line); progress && progress->percent) {
      VLM_FUZZ_CHECK(*progress->percent >= 0 && *progress->percent <= 100);
    }
    (void)parse_log_record(line);
    if (const auto start = glued_record_start(line); start != std::string_view::npos) {
      VLM_FUZZ_CHECK(start < line.size());
    }
  }
  return 0;
}
