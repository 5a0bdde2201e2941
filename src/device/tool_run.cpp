#include "device/tool_run.hpp"

#include <charconv>

#include <re2/re2.h>

#include "device/engine.hpp"
#include "platform/process.hpp"
#include "util/text.hpp"

namespace vlm::device {

LockdownLock::Ticket::Ticket(LockdownLock& lock) : lock_(&lock) {
  std::lock_guard hold(lock.mutex_);
  number_ = lock.next_ticket_++;
}

LockdownLock::Ticket::Ticket(Ticket&& other) noexcept : lock_(other.lock_), number_(other.number_) {
  other.lock_ = nullptr;
}

LockdownLock::Ticket::~Ticket() {
  if (lock_ == nullptr) return;
  lock_->wait_for(number_);
  lock_->pass_on();
}

LockdownLock::Guard::Guard(Ticket ticket) : lock_(*ticket.lock_) {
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
  turn_changed_.notify_all();
}

LockdownLock& lockdown_lock() {
  static LockdownLock lock;
  return lock;
}

ToolOutcome run_device_tool(const ToolRun& run, std::optional<LockdownLock::Ticket> ticket) {
  std::optional<LockdownLock::Guard> held;
  if (run.lockdown) held.emplace(ticket ? std::move(*ticket) : LockdownLock::Ticket(lockdown_lock()));

  std::vector<std::string> argv{locate_backup_engine()};
  argv.insert(argv.end(), run.arguments.begin(), run.arguments.end());
  platform::ProcessOptions options;
  options.timeout = run.time_limit;
  options.on_timeout = run.kill_on_time_out ? platform::OnTimeout::kill : platform::OnTimeout::abandon;
  options.input = platform::StandardInput::inherit;
  options.environment = run.environment;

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
  if (run.error_record_fails) {
    outcome.error_record = last_error_record(util::utf8_lossy(outcome.standard_error));
    if (outcome.error_record && outcome.kind == ToolOutcome::Kind::success) outcome.kind = ToolOutcome::Kind::failure;
  }
  return outcome;
}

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

std::optional<std::string> last_error_record(std::string_view error_output) {
  // coloredlogs' default layout; the tool writes no colours when its error output is a pipe.
  static const RE2 record(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(?:,\d+)? \S+ \S+\[\d+\] (?:ERROR|CRITICAL) ?(.*)$)");
  for (std::string_view line : lines_last_first(error_output)) {
    std::string message;
    if (RE2::FullMatch(line, record, &message)) return std::string(util::trim(message));
  }
  return std::nullopt;
}

std::optional<std::uint64_t> last_number_line(std::string_view text) {
  for (std::string_view line : lines_last_first(text)) {
    if (line.empty()) continue;
    std::string_view digits = line;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc() && end == digits.data() + digits.size()) return value;
  }
  return std::nullopt;
}

std::string could_not_run_text(const ToolOutcome& outcome) {
  return "Couldn't run pymobiledevice3 (" + outcome.system_error + ").";
}

}  // namespace vlm::device
