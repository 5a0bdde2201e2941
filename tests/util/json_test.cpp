// Strict JSON reading and the two writers.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace vlm::util {
namespace {

TEST(ParseJson, RejectsWhatALenientReaderWouldAccept) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"a":1,"b":[1,2]})", true},
      {R"({"a":{"x":1},"b":{"x":2}})", true},  // the same key in two objects is fine
      {R"({"a":1,"a":2})", false},             // duplicate key
      {R"({"o":{"k":1,"k":1}})", false},       // duplicate key, nested
      {R"([{"k":1},{"k":1,"k":2}])", false},   // duplicate key inside an array
      {R"({"a":1} x)", false},                 // trailing data
      {R"({"a":1}{"b":2})", false},            // a second document
      {"\"\xff\"", false},                     // ill-formed UTF-8
      {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(parse_json(text).has_value(), valid) << text;
  EXPECT_EQ(parse_json(R"({"a":1,"a":2})").error(), "duplicate key `a`");
  EXPECT_TRUE(parse_json(R"({"a":1,"a":2})", DuplicateKeys::last_wins).has_value());
}

TEST(ParseJson, OnlyNamedMembersMayNotRepeat) {
  // A record {"id", "list": [{"n"}]}: those three are named, everything else is not.
  const NamedMemberTest named = [](std::span<const std::string> path, std::string_view key) {
    if (path.empty()) return key == "id" || key == "list";
    return path.size() == 2 && path[0] == "list" && path[1] == "[]" && key == "n";
  };
  struct Case {
    const char* text;
    const char* outcome;  // the error, or the document as read
  };
  const Case cases[] = {
      {R"({"id":1,"id":2})", "duplicate key `id`"},
      {R"({"list":[{"n":1,"n":2}]})", "duplicate key `n`"},
      {R"({"list":[],"list":[]})", "duplicate key `list`"},
      {R"({"id":1,"x":{"a":1,"a":2},"x":3})", R"({"id":1,"x":3})"},  // unknown keys: the later wins
      {R"({"list":[{"n":1,"m":1,"m":2}],"id":{"n":1,"n":2}})", R"({"list":[{"n":1,"m":2}],"id":{"n":2}})"},
      {R"({"n":1,"n":2})", R"({"n":2})"},  // named one level down only
      {R"({"id":1} x)", "trailing"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_json(c.text, named);
    const std::string outcome = parsed ? to_compact_json(*parsed) : parsed.error();
    if (std::string_view(c.outcome) == "trailing") {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      EXPECT_EQ(outcome, c.outcome) << c.text;
    }
  }
}

TEST(ParseJson, RefusesDocumentsPastTheirLimits) {
  const JsonLimits limits{.max_depth = 3, .max_nodes = 6};
  const struct {
    const char* text;
    const char* error;  // empty when the document reads
  } cases[] = {
      {"[[[1]]]", ""},  // three containers deep, four values
      {"[[[[]]]]", "the document nests deeper than 3 levels"},
      {R"({"a":{"b":{"c":{}}}})", "the document nests deeper than 3 levels"},
      {"[1,2,3,4,5]", ""},  // six values, the array counted
      {"[1,2,3,4,5,6]", "the document holds more than 6 values"},
      {R"({"a":[],"b":{},"c":1,"d":2,"e":3,"f":4})", "the document holds more than 6 values"},
      {R"({"a":1,"a":2})", "duplicate key `a`"},
  };
  for (const auto& [text, error] : cases) {
    const auto parsed = parse_json(text, DuplicateKeys::reject, limits);
    EXPECT_EQ(parsed ? std::string() : parsed.error(), error) << text;
  }
  // The same limits whichever way repeated keys are treated.
  EXPECT_EQ(parse_json("[[[[]]]]", DuplicateKeys::last_wins, limits).error(),
            "the document nests deeper than 3 levels");
  const NamedMemberTest none = [](std::span<const std::string>, std::string_view) { return false; };
  EXPECT_EQ(parse_json("[1,2,3,4,5,6]", none, limits).error(), "the document holds more than 6 values");
  // The default depth admits what the application writes and refuses a crafted nest.
  EXPECT_TRUE(parse_json(std::string(64, '[') + std::string(64, ']')));
  EXPECT_EQ(parse_json(std::string(65, '[') + std::string(65, ']')).error(),
            "the document nests deeper than 64 levels");
}

// The peak memory, in KiB, that `work` adds in a child process (the parent's peak says nothing
// about one call once other tests have run).
long added_peak_kib(const std::function<void()>& work) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    work();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const long added = after.ru_maxrss - before.ru_maxrss;
    (void)!write(pipe_fds[1], &added, sizeof added);
    _exit(0);
  }
  close(pipe_fds[1]);
  long added = -1;
  if (read(pipe_fds[0], &added, sizeof added) != sizeof added) added = -1;
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return added;
}

TEST(ParseJson, RefusedDocumentsStayInBoundedMemory) {
  // 8 MB of nested arrays once took 649 MB to read; a million empty arrays side by side cost about
  // as much per byte.
  const std::string nested = std::string(4'000'000, '[') + std::string(4'000'000, ']');
  std::string wide = "[";
  for (int i = 0; i < 1'000'000; ++i) wide += "[],";
  wide += "[]]";
  const long nested_kib = added_peak_kib([&] {
    const auto parsed = parse_json(nested);
    if (parsed || parsed.error() != "the document nests deeper than 64 levels") _exit(1);
  });
  const long wide_kib = added_peak_kib([&] {
    const auto parsed = parse_json(wide, DuplicateKeys::reject, {.max_nodes = 10'000});
    if (parsed || parsed.error() != "the document holds more than 10000 values") _exit(1);
  });
  EXPECT_GE(nested_kib, 0);
  EXPECT_LT(nested_kib, 16 * 1024);
  EXPECT_GE(wide_kib, 0);
  EXPECT_LT(wide_kib, 16 * 1024);
}

TEST(ParseJson, KeepsIntegersApartFromFractions) {
  EXPECT_TRUE(parse_json("42")->is_number_integer());
  EXPECT_TRUE(parse_json("42.0")->is_number_float());
  EXPECT_TRUE(parse_json("18446744073709551615")->is_number_unsigned());
}

TEST(Writers, PrettyIsTwoSpaceAndKeepsOrder) {
  Json value = Json::object();
  value["zeta"] = 1;
  value["alpha"] = Json::array({"x", nullptr});
  value["empty_list"] = Json::array();
  value["empty_map"] = Json::object();
  EXPECT_EQ(
      to_pretty_json(value),
      "{\n  \"zeta\": 1,\n  \"alpha\": [\n    \"x\",\n    null\n  ],\n  \"empty_list\": [],\n  \"empty_map\": {}\n}");
  EXPECT_EQ(to_compact_json(value), R"({"zeta":1,"alpha":["x",null],"empty_list":[],"empty_map":{}})");
}

TEST(Writers, EscapeControlsOnlyAndReplaceBadBytes) {
  EXPECT_EQ(to_compact_json(Json("é/\"\n\x01")), "\"é/\\\"\\n\\u0001\"");
  EXPECT_EQ(to_compact_json(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace vlm::util
