/*
 * Parses JSON text under limits on depth and value count, with a choice of how repeated keys are
 * treated, and writes values back as text. Both parse_json overloads go through parse_checked,
 * which hands each parser event to a DocumentCheck made for that one parse. A refusal leaves the
 * parser as an exception and comes back as an error string, just as a syntax error does.
 */
#include "util/json.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

namespace vlm::util {

namespace {

// Counts the document's values and open containers, and tracks the keys of every open object so a
// repeated key is caught at whatever depth it occurs; `named` decides which repeats are errors.
// Each step is checked as it is read, so a refused document is given up before it is built.
class DocumentCheck {
 public:
  DocumentCheck(DuplicateKeys duplicates, const NamedMemberTest* named, const JsonLimits& limits)
      : duplicates_(duplicates), named_(named), limits_(limits) {}

  bool on_event(nlohmann::json::parse_event_t event, const Json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        count_node();
        // Tested before the push, so with max_depth 2 the text `[[1]]` passes and the third
        // bracket of `[[[` is refused.
        if (open_.size() >= limits_.max_depth) {
          refuse(fmt::format("the document nests deeper than {} levels", limits_.max_depth));
        }
        open_.push_back({.array = event == Event::array_start});
        break;
      case Event::object_end:
      case Event::array_end:
        if (!open_.empty()) open_.pop_back();
        break;
      case Event::key: {
        if (duplicates_ == DuplicateKeys::last_wins) break;
        // A key event arrives only inside an object, so the innermost open container is that
        // object.
        auto& object = open_.back();
        const auto& key = parsed.get_ref<const std::string&>();
        if (!object.seen.insert(key).second && refused(key)) refuse(fmt::format("duplicate key `{}`", key));
        object.key = key;
        break;
      }
      case Event::value:
        count_node();
        break;
    }
    // True tells the parser to keep the value; false would silently drop it from the result.
    return true;
  }
  const std::optional<std::string>& refusal() const { return refusal_; }

  // Thrown through the parser, which keeps no partial document after an exception.
  struct Refused {};

 private:
  struct Open {
    bool array = false;
    std::string key;  // the object's member being read
    std::set<std::string> seen;
  };

  // Stores the reason before throwing, because parse_checked dereferences refusal() once it
  // catches Refused.
  [[noreturn]] void refuse(std::string why) {
    refusal_ = std::move(why);
    throw Refused{};
  }

  // Containers and scalars count, keys do not: `{"a":[1,2]}` makes four.
  void count_node() {
    if (++nodes_ > limits_.max_nodes) refuse(fmt::format("the document holds more than {} values", limits_.max_nodes));
  }

  // Without a name test every repeat is an error. Otherwise the test gets the path to the object
  // holding the key, the innermost container left out: for the second `b` in
  // `{"a":[{"b":1,"b":2}]}` the path is `a`, `[]` and the key `b`.
  bool refused(const std::string& key) const {
    if (named_ == nullptr) return true;
    std::vector<std::string> path;
    for (std::size_t i = 0; i + 1 < open_.size(); ++i) path.push_back(open_[i].array ? "[]" : open_[i].key);
    return (*named_)(path, key);
  }

  DuplicateKeys duplicates_;
  const NamedMemberTest* named_;
  JsonLimits limits_;
  std::vector<Open> open_;
  std::uint64_t nodes_ = 0;
  std::optional<std::string> refusal_;
};

std::expected<Json, std::string> parse_checked(std::string_view text, DuplicateKeys duplicates,
                                               const NamedMemberTest* named, const JsonLimits& limits) {
  DocumentCheck check(duplicates, named, limits);
  try {
    Json::parser_callback_t callback = [&check](int, nlohmann::json::parse_event_t event, Json& parsed) {
      return check.on_event(event, parsed);
    };
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  } catch (const DocumentCheck::Refused&) {
    return std::unexpected(*check.refusal());
  }
}

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text, DuplicateKeys duplicates, const JsonLimits& limits) {
  return parse_checked(text, duplicates, nullptr, limits);
}

std::expected<Json, std::string> parse_json(std::string_view text, const NamedMemberTest& named,
                                            const JsonLimits& limits) {
  return parse_checked(text, DuplicateKeys::reject, &named, limits);
}

// Indent -1 puts everything on one line. The replace handler writes U+FFFD for invalid UTF-8,
// where the default handler would throw.
std::string to_compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string to_pretty_json(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace vlm::util
