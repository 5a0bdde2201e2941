/*
 * Swaps two names in a background thread that shares only atomics with its owner, until stop() or
 * a failed exchange ends it.
 */
#include "support/name_swapper.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace vlm::testing {

NameSwapper::NameSwapper(const std::filesystem::path& folder, std::string name, std::string other)
    : folder_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      name_(std::move(name)),
      other_(std::move(other)) {
  if (folder_ < 0) {
    error_ = errno;
    return;
  }
  thread_ = std::thread([this] { run(); });
  while (exchanges_.load() == 0 && error_.load() == 0) std::this_thread::yield();
}

NameSwapper::~NameSwapper() { stop(); }

bool NameSwapper::exchange() const {
  return ::renameat2(folder_, name_.c_str(), folder_, other_.c_str(), RENAME_EXCHANGE) == 0;
}

void NameSwapper::run() {
  while (!stopping_.load()) {
    if (!exchange()) {
      error_ = errno;
      return;
    }
    ++exchanges_;
  }
}

NameSwapper::Result NameSwapper::stop() {
  if (thread_.joinable()) {
    stopping_ = true;
    thread_.join();
    // Each exchange flips the names, so an odd count leaves them swapped: after 7, an eighth puts
    // them back. Joining first keeps the count from moving.
    if (exchanges_ % 2 != 0 && exchange()) ++exchanges_;
  }
  if (folder_ >= 0) {
    ::close(folder_);
    // Lets stop() run again from the destructor without closing the descriptor twice.
    folder_ = -1;
  }
  return {exchanges_.load(), error_.load()};
}

}  // namespace vlm::testing
