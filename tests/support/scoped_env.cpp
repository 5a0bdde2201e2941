/*
 * Saves a variable's value on construction and restores it on destruction.
 */
#include "support/scoped_env.hpp"

#include <cstdlib>
#include <utility>

namespace vlm::testing {

ScopedEnv::ScopedEnv(std::string name) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
}

// Delegates first, so the old value is copied into saved_ before setenv or unsetenv changes it.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : ScopedEnv(std::move(name)) {
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace vlm::testing
