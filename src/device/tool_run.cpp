/*
 * Runs the device tool as a child process, turns how it ended into a ToolOutcome, and reads
 * answers and log records out of its output. Lockdown runs go through a ticket queue: a ticket
 * takes a number, a guard waits until serving_ reaches it, and the guard's end moves serving_ on
 * by one. The readers split text into lines, cut off whatever precedes a record glued onto a line,
 * and then parse the record.
 */
#include "device/tool_run.hpp"

#include <charconv>

#include <re2/re2.h>

#include "device/engine.hpp"
#include "device/pairing.hpp"
#include "platform/process.hpp"
#include "util/text.hpp"

namespace vlm::device {

LockdownLock::Ticket::Ticket(LockdownLock& lock) : lock_(&lock) {
  std::lock_guard hold(lock.mutex_);
  number_ = lock.next_ticket_++;
}

// Clearing the source's lock_ leaves one owner per number; otherwise both destructors would
// advance serving_ and let two holders in together.
LockdownLock::Ticket::Ticket(Ticket&& other) noexcept : lock_(other.lock_), number_(other.number_) {
  other.lock_ = nullptr;
}

LockdownLock::Ticket::~Ticket() {
  if (lock_ == nullptr) return;
  // This blocks until the number comes up. A thread holding tickets 0 and 1 must therefore finish
  // with 0 first, or it waits for itself.
  lock_->wait_for(number_);
  lock_->pass_on();
}

LockdownLock::Guard::Guard(Ticket ticket) : lock_(*ticket.lock_) {
  // The guard owns the turn from here on. Were this left set, the parameter's destructor would
  // pass the turn on while the guard still counts as holding it.
  ticket.lock_ = nullptr;
  lock_.wait_for(ticket.number_);
}

LockdownLock::Guard::~Guard() { lock_.pass_on(); }

void LockdownLock::wait_for(std::uint64_t number) {
  std::unique_lock hold(mutex_);
  turn_changed_.wait(hold, [&] { return serving_ == number; });
}

void LockdownLock::pass_on() {
  {
    std::lock_guard hold(mutex_);
    ++serving_;
  }
  // Waiters for different numbers share this condition variable, so waking just one could pick a
  // thread whose turn it is not and leave the right one asleep.
  turn_changed_.notify_all();
}

LockdownLock& lockdown_lock() {
  static LockdownLock lock;
  return lock;
}

ToolOutcome run_device_tool(const ToolRun& run, std::optional<LockdownLock::Ticket> ticket) {
  std::optional<LockdownLock::Guard> held;
  // Declared before the child starts and destroyed on return, so the turn covers the whole run,
  // early returns included.
  if (run.lockdown) held.emplace(ticket ? std::move(*ticket) : LockdownLock::Ticket(lockdown_lock()));

  std::vector<std::string> argv{locate_backup_engine()};
  argv.insert(argv.end(), run.arguments.begin(), run.arguments.end());
  platform::ProcessOptions options;
  options.timeout = run.time_limit;
  options.on_timeout = platform::OnTimeout::stop;
  options.stop_grace = run.stop_grace;
  options.environment = run.environment;
  // The position lives in the closure, so each call resumes after the last complete line instead
  // of rescanning everything.
  options.end_when = [scanned = std::size_t{0}](std::string_view error_output) mutable {
    return shows_pairing_wait(error_output, scanned);
  };

  ToolOutcome outcome;
  auto exit = platform::run_process(argv, options);
  if (!exit) {
    if (exit.error().kind == platform::ProcessFailure::Kind::timed_out) {
      outcome.kind = ToolOutcome::Kind::time_out;
    } else {
      outcome.kind = ToolOutcome::Kind::no_run;
      outcome.system_error = exit.error().message;
    }
    return outcome;
  }
  outcome.exit_code = exit->exit_code;
  outcome.signal = exit->signal;
  outcome.standard_output = std::move(exit->standard_output);
  outcome.standard_error = std::move(exit->standard_error);
  outcome.kind = exit->success() ? ToolOutcome::Kind::success : ToolOutcome::Kind::failure;
  outcome.pairing_wait = exit->ended_early;
  if (run.error_record_fails) {
    outcome.error_record = last_error_record(util::utf8_lossy(outcome.standard_error));
    // An exit code of 0 is overruled by a logged error, but only for rows that set
    // error_record_fails; for others error_record stays empty.
    if (outcome.error_record && outcome.kind == ToolOutcome::Kind::success) outcome.kind = ToolOutcome::Kind::failure;
  }
  return outcome;
}

// The results are views into `text`, which must outlive them. "a\n\nb\n" gives "b", "", "a".
std::vector<std::string_view> lines_last_first(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    lines.push_back(util::trim(line));
    begin = next;
  }
  return {lines.rbegin(), lines.rend()};
}

namespace {

// coloredlogs' default layout (DEFAULT_LOG_FORMAT and DEFAULT_DATE_FORMAT); the tool writes no
// colours when its error output is a pipe.
constexpr std::string_view record_head = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(?:,\d+)? \S+ \S+\[\d+\] )";

}  // namespace

std::optional<LogRecord> parse_log_record(std::string_view line) {
  static const RE2 record(std::string(record_head) + R"(([A-Z]+)(?: (.*))?)");
  std::string level;
  std::string text;
  if (!RE2::FullMatch(line, record, &level, &text)) return std::nullopt;
  return LogRecord{std::move(level), std::string(util::trim(text))};
}

std::size_t glued_record_start(std::string_view line) {
  static const RE2 head("(" + std::string(record_head) + "[A-Z]+)");
  re2::StringPiece found;
  // npos also covers a record at the very start, where callers have nothing to cut. A record after
  // "12% " gives 4.
  if (!RE2::PartialMatch(line, head, &found) || found.data() == line.data()) return std::string_view::npos;
  return static_cast<std::size_t>(found.data() - line.data());
}

bool shows_pairing_wait(std::string_view error_output, std::size_t& scanned) {
  while (true) {
    const std::size_t end = error_output.find('\n', scanned);
    // An unfinished line leaves `scanned` at its start, so it is read again once its line feed has
    // arrived.
    if (end == std::string_view::npos) return false;
    std::string_view line = util::trim(error_output.substr(scanned, end - scanned));
    scanned = end + 1;
    if (const std::size_t start = glued_record_start(line); start != std::string_view::npos) line.remove_prefix(start);
    if (const auto record = parse_log_record(line); record && record->text == pairing_wait_text) return true;
  }
}

std::optional<std::string> last_error_record(std::string_view error_output) {
  for (std::string_view line : lines_last_first(error_output)) {
    // A record glued onto a bar redraw still counts.
    if (const std::size_t start = glued_record_start(line); start != std::string_view::npos) line.remove_prefix(start);
    const auto record = parse_log_record(line);
    // Lines come last first, so the first hit is the latest error; records of other levels and
    // plain lines are passed over.
    if (record && (record->level == "ERROR" || record->level == "CRITICAL")) return record->text;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> last_number_line(std::string_view text) {
  for (std::string_view line : lines_last_first(text)) {
    if (line.empty()) continue;
    std::string_view digits = line;
    // std::from_chars accepts no plus sign, so "+34" is read as "34".
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for 64 bits, such as 18446744073709551616, fails here and the search goes
    // on to the line before it.
    if (error == std::errc() && end == digits.data() + digits.size()) return value;
  }
  return std::nullopt;
}

std::string could_not_run_text(const ToolOutcome& outcome) {
  return "Couldn't run pymobiledevice3 (" + outcome.system_error + ").";
}

}  // namespace vlm::device
