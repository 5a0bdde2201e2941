#include "util/runtime.hpp"

#include <algorithm>
#include <system_error>

namespace vlm::util {

Runtime::Runtime(Options options) : options_(options) {}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(Options options) {
  if (options.worker_threads == 0) {
    options.worker_threads = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  }
  std::unique_ptr<Runtime> runtime(new Runtime(options));
  try {
    for (std::size_t i = 0; i < options.worker_threads; ++i) {
      runtime->workers_.emplace_back([raw = runtime.get()] { raw->worker_loop(WorkerKind::kept); });
    }
  } catch (const std::system_error& error) {
    runtime->shutdown();
    return std::unexpected(std::string(error.what()));
  }
  return runtime;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) {
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    retired = take_retired();
    // Every worker is busy: start one more rather than let this task wait behind them. A thread
    // that cannot be created leaves the task queued for the workers that exist.
    if (!stopping_ && idle_workers_ < tasks_.size() && workers_.size() < options_.max_worker_threads) {
      try {
        workers_.emplace_back([this] { worker_loop(WorkerKind::extra); });
      } catch (const std::system_error&) {
      }
    }
  }
  work_ready_.notify_one();
  for (auto& thread : retired) thread.join();
}

std::vector<std::thread> Runtime::take_retired() {
  std::vector<std::thread> retired;
  retired.swap(retired_workers_);
  return retired;
}

void Runtime::submit_blocking(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  blocking_jobs_.push_back(std::move(job));
  if (idle_blocking_ >= blocking_jobs_.size() || blocking_threads_.size() >= options_.max_blocking_threads) {
    lock.unlock();
    blocking_ready_.notify_one();
    return;
  }
  // No idle thread will pick this job up: grow the pool. A thread that cannot be created leaves the
  // job queued for the threads that exist.
  try {
    blocking_threads_.emplace_back([this] { blocking_loop(); });
  } catch (const std::system_error&) {
  }
  lock.unlock();
  blocking_ready_.notify_one();
}

void Runtime::worker_loop(WorkerKind kind) {
  const auto ready = [this] { return stopping_ || !tasks_.empty(); };
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ++idle_workers_;
      if (kind == WorkerKind::kept) {
        work_ready_.wait(lock, ready);
      } else if (!work_ready_.wait_for(lock, options_.extra_worker_idle_limit, ready)) {
        // Idle long enough: hand this thread to the next spawn or the shutdown to be joined.
        --idle_workers_;
        const auto self = std::find_if(workers_.begin(), workers_.end(), [](const std::thread& thread) {
          return thread.get_id() == std::this_thread::get_id();
        });
        if (self != workers_.end()) {
          retired_workers_.push_back(std::move(*self));
          workers_.erase(self);
        }
        return;
      }
      --idle_workers_;
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void Runtime::blocking_loop() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ++idle_blocking_;
      blocking_ready_.wait(lock, [this] { return stopping_ || !blocking_jobs_.empty(); });
      --idle_blocking_;
      if (blocking_jobs_.empty()) return;
      job = std::move(blocking_jobs_.front());
      blocking_jobs_.pop_front();
    }
    job();
  }
}

void Runtime::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && workers_.empty() && blocking_threads_.empty()) return;
    stopping_ = true;
  }
  work_ready_.notify_all();
  blocking_ready_.notify_all();
  // No worker is started once stopping, so one take of the list holds them all.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
    for (auto& retired : take_retired()) workers.push_back(std::move(retired));
  }
  for (auto& worker : workers) {
    if (worker.joinable()) worker.join();
  }
  // Blocking threads may still be created by work the workers ran; take the list under the lock.
  std::vector<std::thread> blocking;
  {
    std::lock_guard lock(mutex_);
    blocking.swap(blocking_threads_);
  }
  for (auto& thread : blocking) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace vlm::util
