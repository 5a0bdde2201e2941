#include "archive_ops/checksums.hpp"

#include <optional>
#include <set>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "util/json_writer.hpp"

namespace vlm::archive {

// Written straight as text, in the library's pretty layout: a document of one member per file
// would look every key up among all the others.
std::string encode_checksums(const Checksums& checksums) {
  std::string out;
  out.reserve(64 + checksums.files.size() * 128);
  util::JsonWriter writer(out);
  writer.raw("{\n  \"algo\": ");
  writer.string(checksums.algo);
  writer.raw(",\n  \"files\": {");
  bool first = true;
  for (const auto& [key, digest] : checksums.files) {
    writer.raw(first ? "\n    " : ",\n    ");
    first = false;
    writer.string(key);
    writer.raw(": ");
    writer.string(digest);
  }
  writer.raw(first ? "}\n}" : "\n  }\n}");
  return out;
}

namespace {

// Reads checksums.json straight into the record, with the strict reader's rules (no key twice in
// any object, no trailing data): a document tree would look each of its keys up among all the others.
class ChecksumsReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::expected<Checksums, std::string> result() {
    if (error_) return std::unexpected(*error_);
    if (!algo_) return std::unexpected(std::string("missing field `algo`"));
    if (!files_) return std::unexpected(std::string("missing field `files`"));
    return std::move(checksums_);
  }

  bool null() override { return value("null"); }
  bool boolean(bool) override { return value("a boolean"); }
  bool number_integer(number_integer_t) override { return value("a number"); }
  bool number_unsigned(number_unsigned_t) override { return value("a number"); }
  bool number_float(number_float_t, const string_t&) override { return value("a number"); }
  bool binary(binary_t&) override { return value("binary"); }
  bool string(string_t& text) override {
    if (depth() == 1 && member_ == "algo") {
      checksums_.algo = std::move(text);
      algo_ = true;
      return true;
    }
    if (in_files()) {
      checksums_.files.emplace_hint(checksums_.files.end(), std::move(member_), std::move(text));
      return true;
    }
    return value("a string");
  }
  bool start_object(std::size_t) override {
    if (frames_.empty()) {
      frames_.push_back({});
      return true;
    }
    if (depth() == 1 && member_ == "files") {
      files_ = true;
      frames_.push_back({.files = true});
      return true;
    }
    if (!check_value_kind("an object")) return false;
    frames_.push_back({});
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (frames_.empty()) return fail("the checksums record must be an object");
    if (!check_value_kind("an array")) return false;
    frames_.push_back({.array = true});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool key(string_t& name) override {
    Frame& frame = frames_.back();
    const bool repeated = frame.files ? checksums_.files.contains(name) : !frame.keys.insert(name).second;
    if (repeated) return fail(fmt::format("duplicate key `{}`", name));
    member_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& failure) override {
    if (!error_) error_ = failure.what();
    return false;
  }

 private:
  struct Frame {
    bool array = false;
    bool files = false;            // the `files` object: its keys are checked against the record
    std::set<std::string> keys{};  // any other object's keys so far
  };

  std::size_t depth() const { return frames_.size(); }
  bool in_files() const { return !frames_.empty() && frames_.back().files; }
  bool fail(std::string text) {
    if (!error_) error_ = std::move(text);
    return false;
  }
  // A value of another kind where `algo`, `files` or a digest is read.
  bool check_value_kind(std::string_view) {
    if (depth() == 1 && member_ == "algo") return fail("`algo` must be a string");
    if (depth() == 1 && member_ == "files") return fail("`files` must be an object");
    if (in_files()) return fail(fmt::format("the digest of `{}` must be a string", member_));
    return true;
  }
  bool value(std::string_view kind) {
    if (frames_.empty()) return fail("the checksums record must be an object");
    return check_value_kind(kind);
  }

  Checksums checksums_;
  bool algo_ = false;
  bool files_ = false;
  std::string member_;
  std::vector<Frame> frames_;
  std::optional<std::string> error_;
};

}  // namespace

std::expected<Checksums, std::string> parse_checksums(std::string_view text) {
  ChecksumsReader reader;
  nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
  return reader.result();
}

}  // namespace vlm::archive
