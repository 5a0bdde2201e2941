// velmarinth-picture-worker: decodes one untrusted picture under limits (picture_worker.hpp).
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

int main(int argc, char** argv) { return vlm::messages::picture_worker_main(argc, argv); }
