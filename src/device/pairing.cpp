#include "device/pairing.hpp"

#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "device/backup_failure.hpp"
#include "device/engine.hpp"
#include "device/lockdown.hpp"
#include "platform/process.hpp"
#include "util/text.hpp"
#include "util/unicode_text.hpp"

namespace vlm::device {

namespace {

using Clock = std::chrono::steady_clock;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// One pairing child and the thread that owns it: the thread reads both outputs, watches for the
// wait record, and reaps the child (stopping it first when asked to).
struct PairingWait {
  std::mutex mutex;
  std::condition_variable changed;
  std::string standard_output;
  std::string standard_error;
  std::size_t scanned = 0;  // error output looked at for the wait record up to here
  bool dialog_open = false;
  bool ended = false;
  bool stop_requested = false;
  std::chrono::milliseconds stop_grace{2000};
  std::optional<platform::ChildExit> exit;
  std::string lost;  // the child could not be waited for
  std::thread keeper;

  void scan_for_wait_record() {
    if (shows_pairing_wait(standard_error, scanned)) dialog_open = true;
  }

  ToolOutcome outcome() const {
    ToolOutcome outcome;
    if (!exit) {
      outcome.kind = ToolOutcome::Kind::no_run;
      outcome.system_error = lost;
      return outcome;
    }
    outcome.exit_code = exit->exit_code;
    outcome.signal = exit->signal;
    outcome.standard_output = standard_output;
    outcome.standard_error = standard_error;
    outcome.error_record = last_error_record(util::utf8_lossy(standard_error));
    outcome.kind = exit->success() && !outcome.error_record ? ToolOutcome::Kind::success : ToolOutcome::Kind::failure;
    return outcome;
  }
};

void keep(const std::shared_ptr<PairingWait>& wait, platform::ChildProcess child) {
  std::array<int, 2> fds{child.take_stdout(), child.take_stderr()};
  char buffer[8192];
  std::optional<Clock::time_point> drain_end;
  bool stopping = false;
  while (true) {
    {
      std::lock_guard lock(wait->mutex);
      stopping = wait->stop_requested;
    }
    if (stopping) break;
    auto state = child.try_wait();
    if (!state) break;
    // A process the tool left behind may hold the pipes open: read on only briefly after its end.
    if (*state && !drain_end) drain_end = Clock::now() + std::chrono::milliseconds(200);
    if ((fds[0] < 0 && fds[1] < 0) || (drain_end && Clock::now() >= *drain_end)) break;
    std::array<pollfd, 2> polls{pollfd{fds[0], POLLIN, 0}, pollfd{fds[1], POLLIN, 0}};
    const int ready = ::poll(polls.data(), polls.size(), 20);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || polls[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
      if (n > 0) {
        std::lock_guard lock(wait->mutex);
        (i == 0 ? wait->standard_output : wait->standard_error).append(buffer, static_cast<std::size_t>(n));
        if (i == 1 && !wait->dialog_open) {
          wait->scan_for_wait_record();
          if (wait->dialog_open) wait->changed.notify_all();
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(std::exchange(fds[i], -1));
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  std::expected<platform::ChildExit, std::string> exit = std::unexpected(std::string());
  if (stopping) {
    exit = child.stop(wait->stop_grace);
  } else {
    auto state = child.try_wait();
    if (state && *state) {
      exit = **state;
    } else if (!state) {
      exit = std::unexpected(state.error());
    } else {
      exit = child.stop(wait->stop_grace);
    }
  }
  std::lock_guard lock(wait->mutex);
  if (exit) {
    wait->exit = *exit;
  } else {
    wait->lost = exit.error();
  }
  wait->ended = true;
  wait->changed.notify_all();
}

// The waits by UDID and what is known of each device. Never destroyed: the exit handler uses it.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PairingWait>, std::less<>> waits;
  std::map<std::string, std::string, std::less<>> known;
};

Registry& registry() {
  static Registry* registry = [] {
    auto* created = new Registry;
    std::atexit(end_pairing_waits);
    return created;
  }();
  return *registry;
}

void join(const std::shared_ptr<PairingWait>& wait) {
  if (wait->keeper.joinable() && wait->keeper.get_id() != std::this_thread::get_id()) wait->keeper.join();
}

// With the registry locked: "prompt" while the device's wait goes on; once it has ended, the state
// it ended with (the wait is then forgotten); nothing when there is no wait.
std::optional<std::string> settle(Registry& registry, std::string_view udid) {
  const auto found = registry.waits.find(udid);
  if (found == registry.waits.end()) return std::nullopt;
  const auto wait = found->second;
  ToolOutcome outcome;
  {
    std::lock_guard lock(wait->mutex);
    if (!wait->ended) return "prompt";
    outcome = wait->outcome();
  }
  join(wait);
  registry.waits.erase(found);
  std::string state = pairing_state_of(outcome);
  registry.known[std::string(udid)] = state;
  return state;
}

}  // namespace

std::vector<std::string> pairing_check_arguments(std::string_view udid) {
  return {"lockdown", "get", "--udid", std::string(udid), "--key", "UniqueDeviceID"};
}

std::string pairing_state_of(const ToolOutcome& outcome) {
  switch (outcome.kind) {
    case ToolOutcome::Kind::time_out:
    case ToolOutcome::Kind::no_run:
      return "unknown";
    case ToolOutcome::Kind::success:
      return "paired";
    case ToolOutcome::Kind::failure:
      break;
  }
  // Only the tool's own words: a record's text, or the exception line that ends a traceback (its
  // source lines may hold any word).
  const std::string said =
      outcome.error_record ? *outcome.error_record : engine_failure_message(util::utf8_lossy(outcome.standard_error));
  const std::string text = util::unicode_lowercase(said);
  if (contains(text, "pairingdialogresponsepending") || contains(text, "waiting for user dialog approval")) {
    return "prompt";
  }
  if (contains(text, "userdeniedpairing") || contains(text, "refused to trust")) return "denied";
  if (contains(text, "passwordrequired") || contains(text, "password protected")) return "locked";
  return "unknown";
}

std::string pairing_state(std::string_view udid, std::chrono::milliseconds answer_limit,
                          std::chrono::milliseconds stop_grace) {
  auto& reg = registry();
  {
    std::lock_guard lock(reg.mutex);
    if (auto state = settle(reg, udid)) return *state;
  }
  LockdownLock::Guard turn(lockdown_lock());
  std::shared_ptr<PairingWait> wait;
  {
    // Another call may have started a wait while this one waited for its turn.
    std::lock_guard lock(reg.mutex);
    if (auto state = settle(reg, udid)) return *state;
    std::vector<std::string> argv{locate_backup_engine()};
    const auto arguments = pairing_check_arguments(udid);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto child = platform::ChildProcess::spawn(argv, {}, true);
    if (!child) {
      reg.known.erase(std::string(udid));
      return "unknown";
    }
    wait = std::make_shared<PairingWait>();
    wait->stop_grace = stop_grace;
    wait->keeper = std::thread(keep, wait, std::move(*child));
    reg.waits[std::string(udid)] = wait;
  }
  const auto deadline = Clock::now() + answer_limit;
  bool given_up = false;
  {
    std::unique_lock lock(wait->mutex);
    if (!wait->changed.wait_until(lock, deadline, [&] { return wait->dialog_open || wait->ended; })) {
      // Neither an answer nor the dialog: stopped, not left to wait without end.
      wait->stop_requested = true;
      given_up = true;
    }
  }
  std::lock_guard lock(reg.mutex);
  if (given_up) {
    {
      std::unique_lock wait_lock(wait->mutex);
      wait->changed.wait(wait_lock, [&] { return wait->ended; });
    }
    join(wait);
    reg.waits.erase(std::string(udid));
    reg.known.erase(std::string(udid));
    return "unknown";
  }
  auto state = settle(reg, udid);
  // The dialog is open: the child stays, to save the pair record once the user taps Trust.
  reg.known[std::string(udid)] = *state;
  return *state;
}

std::optional<std::string> known_pairing(std::string_view udid) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (auto state = settle(reg, udid)) return state;
  const auto found = reg.known.find(udid);
  if (found == reg.known.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> unpaired_refusal(std::string_view udid) {
  const auto state = known_pairing(udid);
  if (!state) return std::nullopt;
  if (*state == "prompt" || *state == "denied") return std::string(not_trusted_text);
  if (*state == "locked") return std::string(device_locked_text);
  return std::nullopt;
}

void forget_unlisted(const std::vector<std::string>& listed) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  for (auto it = reg.known.begin(); it != reg.known.end();) {
    const bool kept =
        std::find(listed.begin(), listed.end(), it->first) != listed.end() || reg.waits.contains(it->first);
    it = kept ? std::next(it) : reg.known.erase(it);
  }
}

void note_paired(std::string_view udid) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (!reg.waits.contains(udid)) reg.known[std::string(udid)] = "paired";
}

void end_pairing_waits() {
  auto& reg = registry();
  std::vector<std::shared_ptr<PairingWait>> waits;
  {
    std::lock_guard lock(reg.mutex);
    for (auto& [udid, wait] : reg.waits) waits.push_back(wait);
    reg.waits.clear();
  }
  for (const auto& wait : waits) {
    std::lock_guard lock(wait->mutex);
    wait->stop_requested = true;
  }
  for (const auto& wait : waits) join(wait);
}

}  // namespace vlm::device
