#pragma once
// What the summary suites share: messages made in memory and a time zone for one scope.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messages/message_list.hpp"
#include "support/scoped_env.hpp"

namespace vlm::ai::testing {

// TZ for the length of a scope; the C library rereads it both ways.
class TimeZone {
 public:
  explicit TimeZone(const std::string& name) : env_(std::make_unique<vlm::testing::ScopedEnv>("TZ", name)) { tzset(); }
  ~TimeZone() {
    env_.reset();
    tzset();
  }

 private:
  std::unique_ptr<vlm::testing::ScopedEnv> env_;
};

// Unix milliseconds of some moments in March 2024 (UTC).
inline constexpr std::int64_t tue_1507_utc = 1709651220000;  // Tue 5 Mar 2024 15:07
inline constexpr std::int64_t tue_2330_utc = 1709681400000;  // Tue 5 Mar 2024 23:30
inline constexpr std::int64_t wed_0010_utc = 1709683800000;  // Wed 6 Mar 2024 00:10

inline messages::ChatMessage message_from(std::optional<std::string> sender, std::optional<std::string> text,
                                          std::optional<std::int64_t> date_ms,
                                          std::vector<std::optional<std::string>> mime_types = {}) {
  messages::ChatMessage message;
  message.is_from_me = !sender;
  message.sender = std::move(sender);
  message.text = std::move(text);
  message.date_ms = date_ms;
  for (auto& type : mime_types)
    message.attachments.push_back({std::nullopt, std::move(type), std::nullopt, std::nullopt});
  return message;
}

}  // namespace vlm::ai::testing
