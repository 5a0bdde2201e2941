#pragma once
// The slot through which a running backup is cancelled.

#include <condition_variable>
#include <memory>
#include <mutex>

namespace vlm::device {

// A one-shot wake-up: a notify that comes before anyone waits is kept for the next wait.
class CancelNotifier {
 public:
  void notify_one() {
    {
      std::lock_guard lock(mutex_);
      permit_ = true;
    }
    condition_.notify_one();
  }
  // Waits until notified; consumes the stored permit.
  void wait() {
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [this] { return permit_; });
    permit_ = false;
  }
  template <typename Duration>
  bool wait_for(Duration duration) {
    std::unique_lock lock(mutex_);
    if (!condition_.wait_for(lock, duration, [this] { return permit_; })) return false;
    permit_ = false;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool permit_ = false;
};

struct BackupControl {
  std::mutex mutex;
  std::shared_ptr<CancelNotifier> running;  // empty when no backup runs
  // Work that a quit would cut short, each from its start to its very end (a backup run with its
  // clean-up and archive step; an archive build of its own).
  int backup_runs = 0;
  int archive_builds = 0;
  bool quitting = false;  // the application stops the run to quit: it ends as cancelled
  std::condition_variable ended;
};

// Counts one piece of work for as long as it lives.
class WorkInProgress {
 public:
  WorkInProgress(BackupControl& control, int BackupControl::*counter) : control_(control), counter_(counter) {
    std::lock_guard lock(control_.mutex);
    ++(control_.*counter_);
  }
  ~WorkInProgress() {
    {
      std::lock_guard lock(control_.mutex);
      --(control_.*counter_);
    }
    control_.ended.notify_all();
  }
  WorkInProgress(const WorkInProgress&) = delete;
  WorkInProgress& operator=(const WorkInProgress&) = delete;

 private:
  BackupControl& control_;
  int BackupControl::*counter_;
};

// True while a backup runs or an archive is being built.
inline bool work_in_progress(BackupControl& control) {
  std::lock_guard lock(control.mutex);
  return control.backup_runs > 0 || control.archive_builds > 0;
}

// Stops a running backup for a quit and waits up to `limit` for its end (its tool stopped and its
// partial files removed); an archive build is not waited for, its files are swept at the next start.
// True when no backup run was left.
template <typename Duration>
bool stop_for_quit(BackupControl& control, Duration limit) {
  std::unique_lock lock(control.mutex);
  control.quitting = true;
  if (control.running) control.running->notify_one();
  return control.ended.wait_for(lock, limit, [&control] { return control.backup_runs == 0; });
}

// Puts a fresh notifier into the empty slot; nothing when a run is registered already.
inline std::shared_ptr<CancelNotifier> register_backup_run(BackupControl& control) {
  std::lock_guard lock(control.mutex);
  if (control.running) return nullptr;
  control.running = std::make_shared<CancelNotifier>();
  // A run that starts while the application quits ends at once.
  if (control.quitting) control.running->notify_one();
  return control.running;
}

// Empties the slot when it still holds this run's notifier.
inline void unregister_backup_run(BackupControl& control, const std::shared_ptr<CancelNotifier>& notifier) {
  std::lock_guard lock(control.mutex);
  if (control.running == notifier) control.running.reset();
}

// Wakes the running backup's notifier once, if a backup runs.
inline void cancel_running_backup(BackupControl& control) {
  std::lock_guard lock(control.mutex);
  if (control.running) control.running->notify_one();
}

}  // namespace vlm::device
