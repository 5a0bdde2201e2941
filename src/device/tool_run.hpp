#pragma once
// One run of the device tool: a row of the run table as data, the four outcomes, the lockdown lock
// that puts the lockdown queries in turn, and the readers of the tool's answers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlm::device {

// A row of the run table.
struct ToolRun {
  std::vector<std::string> arguments;
  std::optional<std::chrono::milliseconds> time_limit;  // none: wait for the end
  // A child still running at its limit is asked to end, killed after this grace time and reaped:
  // the tool waits for the phone without end, so one left running would never end by itself.
  std::chrono::milliseconds stop_grace{2000};
  bool lockdown = false;  // held across the child's whole run
  // The tool handles its usual failures by logging an ERROR record and exiting 0; such a run is
  // a failure for the rows that read it so.
  bool error_record_fails = false;
  std::vector<std::pair<std::string, std::string>> environment;
};

struct ToolOutcome {
  enum class Kind { time_out, no_run, failure, success };
  Kind kind = Kind::no_run;
  std::string system_error;      // no run: the operating system's text
  std::optional<int> exit_code;  // failure or success; none when a signal ended the child
  int signal = 0;
  std::string standard_output;              // bytes as read
  std::string standard_error;               // bytes as read
  std::optional<std::string> error_record;  // the last ERROR or CRITICAL record's message
  // A failure: the tool logged that the phone's Trust dialog is open and was ended at once, since
  // it would only wait for the answer (a query pairs by itself first).
  bool pairing_wait = false;

  bool succeeded() const { return kind == Kind::success; }
};

// The lockdown lock: one process-wide lock handed to its waiters in the order they took their
// tickets (std::mutex serves waiters in no order).
class LockdownLock {
 public:
  // A place in the queue. One not used for a guard waits for its turn and passes it on when it
  // ends, so the queue never stalls.
  class Ticket {
   public:
    explicit Ticket(LockdownLock& lock);
    Ticket(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    friend class LockdownLock;
    LockdownLock* lock_;
    std::uint64_t number_;
  };

  // Held from its turn until it ends, on every path out.
  class Guard {
   public:
    explicit Guard(LockdownLock& lock) : Guard(Ticket(lock)) {}
    explicit Guard(Ticket ticket);
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    LockdownLock& lock_;
  };

 private:
  void wait_for(std::uint64_t number);
  void pass_on();

  std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

LockdownLock& lockdown_lock();

// Runs the device tool (looked up anew) with the row's arguments and reports the outcome. A
// lockdown row waits for the lock with `ticket` when given, else with a new one.
ToolOutcome run_device_tool(const ToolRun& run, std::optional<LockdownLock::Ticket> ticket = std::nullopt);

// Whether the error output read so far holds the record the tool logs when the phone's Trust dialog
// is open; `scanned` keeps the place of the next line to look at between calls.
bool shows_pairing_wait(std::string_view error_output, std::size_t& scanned);

// One coloredlogs record as the tool writes it on a pipe: "<date> <time> <host> <logger>[<pid>]
// <LEVEL> <text>"; only its level and text are ever shown or read.
struct LogRecord {
  std::string level;
  std::string text;
};
std::optional<LogRecord> parse_log_record(std::string_view line);

// Where a record begins inside a line that does not begin with one (tqdm redraws its bar after a
// carriage return and writes no line end, so a record logged meanwhile starts on the bar's line);
// npos when none does.
std::size_t glued_record_start(std::string_view line);

// The message of the last coloredlogs record of level ERROR or CRITICAL in the error output
// ("<date> <time> <host> <logger>[<pid>] ERROR <message>"), if there is one.
std::optional<std::string> last_error_record(std::string_view error_output);

// The last line of the text that reads as an unsigned 64-bit decimal number.
std::optional<std::uint64_t> last_number_line(std::string_view text);

// The lines of a text from the last to the first, each without its line end and trimmed; a text
// ending in a line feed has no empty line after it.
std::vector<std::string_view> lines_last_first(std::string_view text);

// "Couldn't run pymobiledevice3 (<system error>)."
std::string could_not_run_text(const ToolOutcome& outcome);

}  // namespace vlm::device
