#include "util/json.hpp"

#include <set>
#include <vector>

#include <fmt/core.h>

namespace vlm::util {

namespace {

// Tracks the keys of every open object so a repeated key is caught at whatever depth it occurs;
// `named` decides which repeats are errors.
class DuplicateKeyCheck {
 public:
  explicit DuplicateKeyCheck(const NamedMemberTest* named) : named_(named) {}

  bool on_event(nlohmann::json::parse_event_t event, const Json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
        open_.push_back({});
        break;
      case Event::array_start:
        open_.push_back({.array = true});
        break;
      case Event::object_end:
      case Event::array_end:
        if (!open_.empty()) open_.pop_back();
        break;
      case Event::key: {
        auto& object = open_.back();
        const auto& key = parsed.get_ref<const std::string&>();
        if (!object.seen.insert(key).second && refused(key)) {
          duplicate_ = key;
          throw std::runtime_error("duplicate");
        }
        object.key = key;
        break;
      }
      default:
        break;
    }
    return true;
  }
  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  struct Open {
    bool array = false;
    std::string key;  // the object's member being read
    std::set<std::string> seen;
  };

  bool refused(const std::string& key) const {
    if (named_ == nullptr) return true;
    std::vector<std::string> path;
    for (std::size_t i = 0; i + 1 < open_.size(); ++i) path.push_back(open_[i].array ? "[]" : open_[i].key);
    return (*named_)(path, key);
  }

  const NamedMemberTest* named_;
  std::vector<Open> open_;
  std::optional<std::string> duplicate_;
};

std::expected<Json, std::string> parse_checked(std::string_view text, const NamedMemberTest* named) {
  DuplicateKeyCheck check(named);
  try {
    Json::parser_callback_t callback = [&check](int, nlohmann::json::parse_event_t event, Json& parsed) {
      return check.on_event(event, parsed);
    };
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  } catch (const std::runtime_error&) {
    if (check.duplicate()) {
      return std::unexpected(fmt::format("duplicate key `{}`", *check.duplicate()));
    }
    throw;
  }
}

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text, DuplicateKeys duplicates) {
  if (duplicates == DuplicateKeys::reject) return parse_checked(text, nullptr);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::expected<Json, std::string> parse_json(std::string_view text, const NamedMemberTest& named) {
  return parse_checked(text, &named);
}

std::string to_compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string to_pretty_json(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace vlm::util
