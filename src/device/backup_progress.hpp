#pragma once
// The backup tool's error output: its redrawn progress bar, the passcode prompts and the bounded
// tail of every other line, from which a failed backup is explained.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "device/backup_failure.hpp"
#include "util/json.hpp"

namespace vlm::device {

inline constexpr std::string_view passcode_prompt_text =
    "Enter your device passcode on the device to continue the backup.";
// The backup's own automatic pairing waits for the Trust answer.
inline constexpr std::string_view trust_prompt_text = "Tap Trust on your iPhone";
inline constexpr std::string_view cancelled_on_device_record = "User has cancelled the backup process on the device";

// The tail holds at most this many bytes (without its last line feed) after each line; reaching
// it keeps only the last tail_keep_bytes.
inline constexpr std::size_t tail_limit_bytes = 4000;
inline constexpr std::size_t tail_keep_bytes = 2000;

struct BackupProgress {
  std::optional<double> percent;
  std::optional<std::uint64_t> eta_seconds;
  std::optional<std::uint64_t> elapsed_seconds;
};
Json to_json(const BackupProgress& progress);

// The unrecognised lines of the run, each followed by a line feed (a record by its text alone), and
// what the tool's records said.
struct StderrTail {
  std::mutex mutex;
  std::string text;
  std::optional<std::string> last_error;  // the text of the last ERROR or CRITICAL record
  bool cancelled_on_device = false;
  // Since when the tool has been waiting for the Trust answer; none once the backup goes on.
  std::optional<std::chrono::steady_clock::time_point> trust_asked_at;

  std::string copy() {
    std::lock_guard lock(mutex);
    return text;
  }
  BackupReport report() {
    std::lock_guard lock(mutex);
    return BackupReport{text, last_error, cancelled_on_device};
  }
  std::optional<std::chrono::steady_clock::time_point> trust_asked() {
    std::lock_guard lock(mutex);
    return trust_asked_at;
  }
};

// Receives one event: its name and its JSON payload.
using EventSink = std::function<void(const std::string& event, const std::string& payload_json)>;

// "1:02:03", "02:03" (pieces unsigned decimal, "+" allowed) as seconds; nothing otherwise.
std::optional<std::uint64_t> parse_clock_duration(std::string_view text);

// The progress bar's figures when the line is a bar line ("45%|…| 45/100 [00:12<00:15, …]").
std::optional<BackupProgress> parse_progress_line(std::string_view line);

// Appends the line and a line feed, then bounds the tail (cut on a character boundary).
void append_to_tail(std::string& tail, std::string_view line);

// One trimmed, non-empty line: at most one event, or the line goes to the tail.
void handle_backup_output_line(std::string_view line, std::string& tail, const EventSink& emit);

// One trimmed, non-empty line of the tool's error output with the tail locked: a coloredlogs record
// is read by its level and text (the pairing wait becomes the Trust note, the cancel on the phone and
// the last ERROR are kept), then the line goes through handle_backup_output_line.
void handle_tool_output_line(std::string_view line, StderrTail& tail, const EventSink& emit);

// Reads the child's error output on a thread of its own until the end of the stream, a read error
// or stop(); owns the descriptor.
class BackupOutputReader {
 public:
  BackupOutputReader(int fd, std::shared_ptr<StderrTail> tail, EventSink emit);
  BackupOutputReader(const BackupOutputReader&) = delete;
  BackupOutputReader& operator=(const BackupOutputReader&) = delete;
  ~BackupOutputReader();

  // Stops at once: what has not been handled yet is lost.
  void stop();
  // Reads on to the end of the stream for at most `limit` (a grandchild may hold the pipe open),
  // then stops.
  void finish(std::chrono::milliseconds limit);

 private:
  void run();
  void take_bytes(const char* data, std::size_t size);

  int fd_;
  std::shared_ptr<StderrTail> tail_;
  EventSink emit_;
  std::string line_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::int64_t> deadline_ns_{0};  // steady clock; 0: none
  std::thread thread_;
};

}  // namespace vlm::device
