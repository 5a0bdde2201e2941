#include "gtk_host/main_queue.hpp"

#include <glib.h>

namespace vlm::gtk_host {

void MainQueue::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (scheduled_) return;
  scheduled_ = true;
  // An idle source, never g_main_context_invoke: that would run at once when called on the main
  // thread, ahead of jobs already waiting.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &MainQueue::drain, this, nullptr);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

int MainQueue::drain(void* self) {
  auto& queue = *static_cast<MainQueue*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue.mutex_);
    batch.swap(queue.jobs_);
    queue.scheduled_ = false;
  }
  // Jobs posted while this batch runs are scheduled anew and run after it, keeping the order.
  for (auto& job : batch) job();
  return G_SOURCE_REMOVE;
}

}  // namespace vlm::gtk_host
