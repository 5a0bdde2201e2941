#include "util/json.hpp"

#include <set>
#include <vector>

#include <fmt/core.h>

namespace vlm::util {

namespace {

// Tracks the keys of every open object so a repeated key is caught at whatever depth it occurs.
class DuplicateKeyCheck {
 public:
  bool on_event(int depth, nlohmann::json::parse_event_t event, const Json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
        keys_.resize(static_cast<std::size_t>(depth) + 1);
        keys_[static_cast<std::size_t>(depth)].clear();
        break;
      case Event::key: {
        auto& seen = keys_.at(static_cast<std::size_t>(depth) - 1);
        const auto& key = parsed.get_ref<const std::string&>();
        if (!seen.insert(key).second) {
          duplicate_ = key;
          throw std::runtime_error("duplicate");
        }
        break;
      }
      default:
        break;
    }
    return true;
  }
  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  std::vector<std::set<std::string>> keys_;
  std::optional<std::string> duplicate_;
};

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text, DuplicateKeys duplicates) {
  DuplicateKeyCheck check;
  try {
    if (duplicates == DuplicateKeys::reject) {
      Json::parser_callback_t callback = [&check](int depth, nlohmann::json::parse_event_t event, Json& parsed) {
        return check.on_event(depth, event, parsed);
      };
      return Json::parse(text.begin(), text.end(), callback);
    }
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  } catch (const std::runtime_error&) {
    if (check.duplicate()) {
      return std::unexpected(fmt::format("duplicate key `{}`", *check.duplicate()));
    }
    throw;
  }
}

std::string to_compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string to_pretty_json(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace vlm::util
