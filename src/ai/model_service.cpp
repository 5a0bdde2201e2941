/*
 * Finds the model service's origin and loads the user's credential for it. The origin is the
 * compiled-in one unless a test build accepts a loopback address from the environment. The
 * credential file is opened once, then its type, owner, permission bits, size and content are
 * checked in that order on the one descriptor. The first check that fails writes its reason to
 * standard error and gives an empty string, the same result as for a missing file.
 */
#include "ai/model_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/folders.hpp"
#include "util/http.hpp"

#ifndef VLM_AI_ORIGIN
#define VLM_AI_ORIGIN "https://velmarinth.com"
#endif
// Test builds let the environment point the client at a loopback service over plain HTTP.
#ifndef VLM_AI_TEST_OVERRIDES
#define VLM_AI_TEST_OVERRIDES 0
#endif

namespace vlm::ai {

namespace {

constexpr std::size_t max_credential_bytes = 64 * 1024;

void report(const std::string& reason) { std::fprintf(stderr, "[ai] %s\n", reason.c_str()); }

std::optional<std::string> test_origin() {
  // With the macro at 0 the environment is not read at all.
  if (!VLM_AI_TEST_OVERRIDES) return std::nullopt;
  const char* value = std::getenv("VELMARINTH_AI_ORIGIN");
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  const std::string origin(value);
  const auto parts = util::parse_url(origin);
  if (!parts || parts->scheme != "http" || !util::is_loopback_literal(parts->host)) {
    report("VELMARINTH_AI_ORIGIN ignored: only http://127.0.0.1 is accepted");
    return std::nullopt;
  }
  return origin;
}

}  // namespace

std::string model_service_origin() {
  std::string origin = test_origin().value_or(VLM_AI_ORIGIN);
  while (origin.ends_with('/')) origin.pop_back();
  return origin;
}

std::optional<std::filesystem::path> credential_path() {
  const auto folder = platform::app_config_dir();
  if (!folder) return std::nullopt;
  return *folder / "ai-credential";
}

std::string read_model_credential() {
  const auto path = credential_path();
  if (!path) {
    report("no model-service credential: the configuration folder is unknown");
    return {};
  }
  // Opened without following a link and checked on the open descriptor, so what is checked is
  // what is read.
  const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, because building the message below can change errno.
    const int error = errno;
    if (error == ENOENT) {
      report("no model-service credential: " + path->string() + " does not exist");
    } else if (error == ELOOP) {
      report("model-service credential ignored: " + path->string() + " is a symbolic link");
    } else {
      report("model-service credential ignored: " + path->string() +
             " cannot be opened: " + platform::os_error_text(error));
    }
    return {};
  }
  // Closes the descriptor on each return below, and when the string throws while growing.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    report("model-service credential ignored: " + path->string() + " cannot be examined");
    return {};
  }
  // O_NONBLOCK kept the open of a FIFO from waiting for a writer; here it is refused.
  if (!S_ISREG(info.st_mode)) {
    report("model-service credential ignored: " + path->string() + " is not a regular file");
    return {};
  }
  if (info.st_uid != ::geteuid()) {
    report("model-service credential ignored: " + path->string() + " belongs to another user");
    return {};
  }
  // Mode 0600 masked with 077 gives 0 and passes; 0640 gives 040 and is refused.
  if ((info.st_mode & 077) != 0) {
    report("model-service credential ignored: " + path->string() +
           " may be read or changed by others (run chmod 600 on it)");
    return {};
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      report("model-service credential ignored: " + path->string() + " cannot be read");
      return {};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after each read, so at most one buffer beyond the limit is held; exactly 65536 bytes
    // still pass, a line break included.
    if (text.size() > max_credential_bytes) {
      report("model-service credential ignored: " + path->string() + " is too large");
      return {};
    }
  }
  // One LF, CRLF or lone CR goes; of "key\n\n" one LF stays and is refused below.
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  if (text.empty()) {
    report("no model-service credential: " + path->string() + " is empty");
    return {};
  }
  // It goes into a header line: a control character there would end or forge the line.
  for (const char c : text) {
    // The cast keeps bytes from 0x80 up, negative where char is signed, from counting as control
    // characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      report("model-service credential ignored: " + path->string() + " holds a control character or a line break");
      return {};
    }
  }
  return text;
}

}  // namespace vlm::ai
