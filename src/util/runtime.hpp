#pragma once
// The task runtime: a pool of worker threads for task commands and a separate pool for blocking
// work that grows on demand, so long file, database and child-process work never starves the
// workers. The worker pool keeps one thread per processor and grows too when a task finds every
// worker busy, so tasks that wait (on a file that never answers, say) cannot hold up the next
// command; the extra workers end after a while without work.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace vlm::util {

class Runtime {
 public:
  struct Options {
    std::size_t worker_threads = 0;  // 0: one per processor, at least two
    std::size_t max_blocking_threads = 512;
    std::size_t max_worker_threads = 512;  // the kept workers and the extra ones together
    std::chrono::milliseconds extra_worker_idle_limit{10'000};
  };

  // Starts the worker threads; fails with the system's text when a thread cannot be created.
  static std::expected<std::unique_ptr<Runtime>, std::string> create(Options options);
  static std::expected<std::unique_ptr<Runtime>, std::string> create() { return create(Options{}); }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Runs `task` on a worker thread. Nothing awaits it.
  void spawn(std::function<void()> task);

  // Runs `work` on the blocking pool; the future carries its result (or exception).
  template <typename Work>
  auto spawn_blocking(Work work) -> std::future<std::invoke_result_t<Work>> {
    using Result = std::invoke_result_t<Work>;
    auto packaged = std::make_shared<std::packaged_task<Result()>>(std::move(work));
    auto future = packaged->get_future();
    submit_blocking([packaged] { (*packaged)(); });
    return future;
  }

  // Hands `work` to the blocking pool and waits for it on the calling thread.
  template <typename Work>
  auto run_blocking(Work work) -> std::invoke_result_t<Work> {
    return spawn_blocking(std::move(work)).get();
  }

  // Lets queued tasks finish, then joins every thread.
  void shutdown();

 private:
  explicit Runtime(Options options);
  void submit_blocking(std::function<void()> job);
  enum class WorkerKind { kept, extra };
  void worker_loop(WorkerKind kind);
  void blocking_loop();
  // Takes the threads of extra workers that ended; the caller joins them outside the lock.
  std::vector<std::thread> take_retired();

  Options options_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable blocking_ready_;
  std::deque<std::function<void()>> tasks_;
  std::deque<std::function<void()>> blocking_jobs_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> retired_workers_;  // ended extra workers, not yet joined
  std::vector<std::thread> blocking_threads_;
  std::size_t idle_workers_ = 0;
  std::size_t idle_blocking_ = 0;
  bool stopping_ = false;
};

}  // namespace vlm::util
