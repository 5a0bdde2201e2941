// Preloaded into a child process (LD_PRELOAD) by a test that needs it held at one point: when
// VLM_HOLD_BEFORE_RENAME names a file, the first rename of a build folder (".tmp-...") writes that
// file and stops the whole process (SIGSTOP) before it renames; once continued, the rename goes on.
// A test waits for the file and the stopped state, so the moment never depends on how fast the
// child runs or how late a signal lands.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

bool held = false;

void hold_if_build(const char* from) {
  const char* marker = getenv("VLM_HOLD_BEFORE_RENAME");
  if (held || marker == nullptr || from == nullptr) return;
  const char* name = strrchr(from, '/');
  name = name ? name + 1 : from;
  if (strncmp(name, ".tmp-", 5) != 0) return;
  held = true;
  const int fd = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)write(fd, name, strlen(name));
    close(fd);
  }
  raise(SIGSTOP);
}

template <typename Function>
Function next(const char* symbol) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" {

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  hold_if_build(from);
  static const auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return real(from_dir, from, to_dir, to, flags);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  hold_if_build(from);
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  return real(from_dir, from, to_dir, to);
}

int rename(const char* from, const char* to) {
  hold_if_build(from);
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}
}
