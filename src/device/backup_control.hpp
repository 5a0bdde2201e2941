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
};

// Puts a fresh notifier into the empty slot; nothing when a run is registered already.
inline std::shared_ptr<CancelNotifier> register_backup_run(BackupControl& control) {
  std::lock_guard lock(control.mutex);
  if (control.running) return nullptr;
  control.running = std::make_shared<CancelNotifier>();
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
