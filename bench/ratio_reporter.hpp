// The console table of Google Benchmark, followed by one ratio line per pair of runs whose names
// differ only in a tag: "x/ours" against "x/theirs". Each benchmark says which tags make a pair,
// which way round the ratio goes and how wide its columns are.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace vlm::bench {

struct RatioPairing {
  std::string heading;     // the line above the ratios, without its leading blank line
  std::string tag;         // names the side each line is led by
  std::string other_tag;   // replaces tag to name the side it is measured against
  bool tagged_over_other;  // true: tagged time / other time (a cost); false: a speed-up
  int name_width = 36;
  int ratio_width = 6;
  // Pairs where only one side has a fixed count would otherwise never match, since the count
  // ends up in the run's name as "/iterations:N".
  bool ignore_fixed_iterations = false;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(RatioPairing pairing, OutputOptions options = OO_Defaults)
      : ConsoleReporter(options), pairing_(std::move(pairing)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        std::string name = run.benchmark_name();
        if (pairing_.ignore_fixed_iterations) {
          if (const auto fixed = name.find("/iterations:"); fixed != std::string::npos) name.erase(fixed);
        }
        if (!times_.contains(name)) order_.push_back(name);
        times_[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const { print_ratios(pairing_); }

  // The same for another pair of tags among the runs reported.
  void print_ratios(const RatioPairing& pairing) const {
    std::printf("\n%s\n", pairing.heading.c_str());
    for (const std::string& name : order_) {
      const auto tag = name.find(pairing.tag);
      if (tag == std::string::npos) continue;
      std::string other = name;
      other.replace(tag, pairing.tag.size(), pairing.other_tag);
      const auto found = times_.find(other);
      if (found == times_.end()) continue;
      const double tagged_time = times_.at(name);
      const double numerator = pairing.tagged_over_other ? tagged_time : found->second;
      const double denominator = pairing.tagged_over_other ? found->second : tagged_time;
      if (denominator <= 0) continue;
      std::string pair = name;
      pair.erase(tag, pairing.tag.size());
      std::printf("  %-*s %*.2fx\n", pairing.name_width, pair.c_str(), pairing.ratio_width, numerator / denominator);
    }
  }

 private:
  RatioPairing pairing_;
  std::map<std::string, double> times_;
  std::vector<std::string> order_;
};

}  // namespace vlm::bench
