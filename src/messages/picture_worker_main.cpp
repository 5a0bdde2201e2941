// velmarinth-picture-worker: decodes one untrusted picture under limits (picture_worker.hpp).
//
// The worker's filter refuses every new thread, since a filter cannot count them: a decoder gone
// bad could otherwise start threads until the kernel's memory and the user's process limit run
// out. The decoders' own threads (libde265 starts one for each decoder, so one for each tile of a
// photo, one after another) are served instead from a few threads started before the filter:
// this executable's pthread_create hands a start routine to an idle one of them, its pthread_join
// waits for that routine, and the thread then waits for the next. With none idle, pthread_create
// fails as it does when the kernel has no thread to give (EAGAIN).
#include <dlfcn.h>
#include <pthread.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "messages/picture_worker.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define VLM_LEAK_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VLM_LEAK_SANITIZER 1
#endif
#endif

#ifdef VLM_LEAK_SANITIZER
// The leak check at exit stops the process's threads through ptrace, which the worker's own filter
// refuses: the check would fail and turn every answer into a failed run. A sanitizer build of the
// worker is checked for memory errors only.
extern "C" int __lsan_is_turned_off() { return 1; }
#endif

namespace {

using Routine = void* (*)(void*);
using Create = int (*)(pthread_t*, const pthread_attr_t*, Routine, void*);
using Join = int (*)(pthread_t, void**);
using Detach = int (*)(pthread_t);

struct Spare {
  pthread_t thread{};
  bool handed_out = false;  // from pthread_create until it is joined (or detached and done)
  bool has_work = false;
  bool finished = false;
  bool detached = false;
  Routine routine = nullptr;
  void* argument = nullptr;
  void* result = nullptr;
};

// Never destroyed: the spare threads wait on it until the process ends, and destroying a condition
// variable with waiters at exit would wait for them for ever.
struct Pool {
  std::mutex mutex;
  std::condition_variable changed;
  std::array<Spare, vlm::messages::picture_worker_threads> spares;
  bool started = false;
};
Pool& pool = *new Pool;

template <typename Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

Spare* spare_of(pthread_t thread) {
  for (auto& spare : pool.spares) {
    if (::pthread_equal(spare.thread, thread) != 0) return &spare;
  }
  return nullptr;
}

void* spare_loop(void* raw) {
  Spare& spare = *static_cast<Spare*>(raw);
  std::unique_lock lock(pool.mutex);
  for (;;) {
    pool.changed.wait(lock, [&] { return spare.has_work; });
    spare.has_work = false;
    const Routine routine = spare.routine;
    void* const argument = spare.argument;
    lock.unlock();
    void* const result = routine(argument);
    lock.lock();
    spare.result = result;
    spare.finished = true;
    if (spare.detached) spare.handed_out = false;
    pool.changed.notify_all();
  }
}

bool start_decoder_threads() {
  const auto create = next_definition<Create>("pthread_create");
  if (create == nullptr) return false;
  std::lock_guard lock(pool.mutex);
  for (auto& spare : pool.spares) {
    if (create(&spare.thread, nullptr, spare_loop, &spare) != 0) return false;
  }
  pool.started = true;
  return true;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, Routine routine, void* argument) {
  {
    std::lock_guard lock(pool.mutex);
    if (pool.started) {
      for (auto& spare : pool.spares) {
        if (spare.handed_out) continue;
        int detach_state = PTHREAD_CREATE_JOINABLE;
        spare.handed_out = true;
        spare.finished = false;
        spare.detached = attributes != nullptr && ::pthread_attr_getdetachstate(attributes, &detach_state) == 0 &&
                         detach_state == PTHREAD_CREATE_DETACHED;
        spare.routine = routine;
        spare.argument = argument;
        spare.has_work = true;
        *thread = spare.thread;
        pool.changed.notify_all();
        return 0;
      }
      return EAGAIN;
    }
  }
  const auto create = next_definition<Create>("pthread_create");
  return create != nullptr ? create(thread, attributes, routine, argument) : EAGAIN;
}

extern "C" int pthread_join(pthread_t thread, void** result) {
  {
    std::unique_lock lock(pool.mutex);
    if (Spare* spare = pool.started ? spare_of(thread) : nullptr; spare != nullptr) {
      if (!spare->handed_out || spare->detached) return EINVAL;
      pool.changed.wait(lock, [&] { return spare->finished; });
      if (result != nullptr) *result = spare->result;
      spare->handed_out = false;
      return 0;
    }
  }
  const auto join = next_definition<Join>("pthread_join");
  return join != nullptr ? join(thread, result) : ESRCH;
}

extern "C" int pthread_detach(pthread_t thread) {
  {
    std::lock_guard lock(pool.mutex);
    if (Spare* spare = pool.started ? spare_of(thread) : nullptr; spare != nullptr) {
      if (!spare->handed_out || spare->detached) return EINVAL;
      spare->detached = true;
      if (spare->finished) spare->handed_out = false;
      return 0;
    }
  }
  const auto detach = next_definition<Detach>("pthread_detach");
  return detach != nullptr ? detach(thread) : ESRCH;
}

int main(int argc, char** argv) { return vlm::messages::picture_worker_main(argc, argv, start_decoder_threads); }
