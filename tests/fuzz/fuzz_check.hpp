#pragma once
// What the fuzz targets share: a property that fails stops the run with a report, in every build
// (the replay driver of the ordinary test run too), so a finding is never a silent pass.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace vlm::fuzz {

[[noreturn]] inline void property_failed(const char* property, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, property);
  std::abort();
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> bytes_of(const std::uint8_t* data, std::size_t size) { return {data, size}; }

}  // namespace vlm::fuzz

#define VLM_FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::vlm::fuzz::property_failed(#condition, __FILE__, __LINE__))
