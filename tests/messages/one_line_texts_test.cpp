// The one-line texts of group events and app messages against the table the page's tests read too
// (data/one-line-texts.json), so that transcripts, bubbles and screen-reader names say one thing.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "messages/message_kinds.hpp"
#include "messages/message_list.hpp"

namespace vlm::messages {
namespace {

// A missing file leaves the stream unreadable, and parse then throws, so the test fails instead of
// passing on no data.
nlohmann::json table() {
  std::ifstream in(std::string(VLM_MESSAGES_DATA_DIR) + "/one-line-texts.json");
  return nlohmann::json::parse(in);
}

// Keeps null apart from an empty string: null becomes no value, "" a value that is empty.
std::optional<std::string> optional_text(const nlohmann::json& value) {
  return value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
}

TEST(OneLineTexts, GroupEventsReadAsTheTableSays) {
  // Copies the rows; a reference would dangle once the temporary table is gone.
  const auto rows = table().at("events");
  // Without this an empty table would pass, as the loop would check nothing.
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dump());
    ChatMessage message;
    message.is_from_me = row.at("is_from_me").get<bool>();
    message.sender = optional_text(row.at("sender"));
    const auto& event = row.at("event");
    message.event = GroupEvent{.kind = event.at("kind").get<std::string>(),
                               .member = optional_text(event.at("member")),
                               .title = optional_text(event.at("title"))};
    EXPECT_EQ(event_line(message), row.at("line").get<std::string>());
    // The export must give the same line as the conversation does, so both are held to one
    // expected text.
    EXPECT_EQ(exported_text(message), row.at("line").get<std::string>());
  }
}

// Each row becomes an AppMessage; at() throws on an absent key, so a row must spell out a missing
// caption as null.
TEST(OneLineTexts, AppMessagesReadAsTheTableSays) {
  const auto rows = table().at("apps");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dump());
    const auto& app = row.at("app");
    const AppMessage message{.bundle_id = app.at("bundle_id").get<std::string>(),
                             .name = app.at("name").get<std::string>(),
                             .caption = optional_text(app.at("caption")),
                             .subcaption = optional_text(app.at("subcaption"))};
    EXPECT_EQ(app_message_line(message), row.at("line").get<std::string>());
  }
}

}  // namespace
}  // namespace vlm::messages
