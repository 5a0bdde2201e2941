// Readers of outside bytes on crafted inputs made to be costly: a message summary of 60,000 parts
// (about 2.3 MB) and an app payload whose keyed archive holds 60,000 objects. Each should cost
// about what reading its bytes costs, so each is shown beside libplist's parse of the same bytes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include "backup/plist.hpp"
#include "fixtures/message_summary.hpp"
#include "messages/message_kinds.hpp"
#include "messages/payload.hpp"

namespace {

constexpr std::int64_t parts = 60'000;

// Built on the first call and kept in a static, so the benchmarks fetch it before their loops and
// the building is not timed.
const std::vector<std::uint8_t>& crafted_summary() {
  static const auto bytes = [] {
    std::vector<std::int64_t> unsent(parts);
    // Lists the parts in descending order, 59,999 first and 0 last.
    for (std::int64_t i = 0; i < parts; ++i) unsent[static_cast<std::size_t>(i)] = parts - 1 - i;
    return vlm::fixtures::unsent_summary(parts, unsent);
  }();
  return bytes;
}

// A keyed archive whose root names 60,000 keys through NS.keys/NS.objects UIDs, the caption last.
const std::vector<std::uint8_t>& crafted_payload() {
  static const auto bytes = [] {
    // Index 0 holds $null and index 1 the root; after them key i sits at 2 + 2i and its value at 3
    // + 2i. The last key is therefore object 120,000 and its value 120,001.
    plist_t objects = plist_new_array();
    plist_array_append_item(objects, plist_new_string("$null"));
    plist_t root = plist_new_dict();
    plist_t keys = plist_new_array();
    plist_t values = plist_new_array();
    // The dictionary takes ownership of both arrays, but the pointers stay valid, so the loop can
    // go on filling them.
    plist_dict_set_item(root, "NS.keys", keys);
    plist_dict_set_item(root, "NS.objects", values);
    plist_array_append_item(objects, root);
    for (std::int64_t i = 0; i < parts; ++i) {
      // The size before appending is the index the key is about to get, and the value follows at
      // index + 1. Appending anything between the two would break the references.
      const auto index = plist_array_get_size(objects);
      std::string key = std::to_string(i);
      key.push_back('k');
      // The other keys are a number followed by k, such as 0k, so only the last one can match and
      // a reader has to get past all the others.
      plist_array_append_item(objects, plist_new_string(i + 1 == parts ? "an" : key.c_str()));
      plist_array_append_item(objects, plist_new_string("value"));
      plist_array_append_item(keys, plist_new_uid(index));
      plist_array_append_item(values, plist_new_uid(index + 1));
    }
    plist_t top = plist_new_dict();
    plist_t top_root = plist_new_dict();
    // UID 1 is the root's place in the objects array, so the root must stay the second item
    // appended.
    plist_dict_set_item(top_root, "root", plist_new_uid(1));
    plist_dict_set_item(top, "$top", top_root);
    plist_dict_set_item(top, "$objects", objects);
    char* out = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(top, &out, &length);
    std::vector<std::uint8_t> bytes(out, out + length);
    // plist_to_bin allocates the buffer, so it is copied into the vector and then freed. Every
    // node hangs below top, so a single plist_free releases the tree.
    std::free(out);
    plist_free(top);
    return bytes;
  }();
  return bytes;
}

void set_bytes(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["input_MB"] = static_cast<double>(size) / 1e6;
}

void summary_parts(benchmark::State& state) {
  const auto& bytes = crafted_summary();
  for (auto _ : state) benchmark::DoNotOptimize(vlm::messages::summary_parts(bytes));
  set_bytes(state, bytes.size());
}

void app_payload(benchmark::State& state) {
  const auto& bytes = crafted_payload();
  for (auto _ : state) benchmark::DoNotOptimize(vlm::messages::read_app_payload(bytes));
  set_bytes(state, bytes.size());
}

// Baseline for a reader: parses the same bytes and does nothing more.
void parse_only(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  for (auto _ : state) benchmark::DoNotOptimize(vlm::backup::PlistDocument::parse(bytes));
  set_bytes(state, bytes.size());
}

// BENCHMARK registers a function that takes only the state, so each input gets a small wrapper.
void summary_parse(benchmark::State& state) { parse_only(state, crafted_summary()); }
void payload_parse(benchmark::State& state) { parse_only(state, crafted_payload()); }

}  // namespace

BENCHMARK(summary_parts)->Unit(benchmark::kMillisecond);
BENCHMARK(summary_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(app_payload)->Unit(benchmark::kMillisecond);
BENCHMARK(payload_parse)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
