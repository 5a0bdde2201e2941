#pragma once
// The one place where work crosses into the GTK main thread: jobs posted from any thread run on
// the main loop in the order they were posted (answers, events and window requests alike).

#include <deque>
#include <functional>
#include <mutex>

namespace vlm::gtk_host {

class MainQueue {
 public:
  MainQueue() = default;
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Any thread. Jobs posted after the main loop has ended never run.
  void post(std::function<void()> job);

 private:
  static int drain(void* self);

  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
};

}  // namespace vlm::gtk_host
