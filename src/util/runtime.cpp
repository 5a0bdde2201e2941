#include "util/runtime.hpp"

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
      runtime->workers_.emplace_back([raw = runtime.get()] { raw->worker_loop(); });
    }
  } catch (const std::system_error& error) {
    runtime->shutdown();
    return std::unexpected(std::string(error.what()));
  }
  return runtime;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  work_ready_.notify_one();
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

void Runtime::worker_loop() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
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
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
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
