#pragma once
// One environment variable for the length of a scope: remembered when made, put back (or removed
// again) when it goes away.

#include <optional>
#include <string>

namespace vlm::testing {

class ScopedEnv {
 public:
  // Only remembers the variable, for code that changes it later in the scope.
  explicit ScopedEnv(std::string name);
  // Sets it, or with std::nullopt removes it.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace vlm::testing
