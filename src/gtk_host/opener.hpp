#pragma once
// Opens addresses with the system's handler, within the opener scope. In test mode the address
// is recorded instead of launched.

#include <expected>
#include <string>

namespace vlm::gtk_host {

class TestMode;

class Opener {
 public:
  explicit Opener(TestMode* test_mode) : test_mode_(test_mode) {}

  // Any thread.
  std::expected<void, std::string> open_url(const std::string& url) const;

 private:
  TestMode* test_mode_;
};

}  // namespace vlm::gtk_host
