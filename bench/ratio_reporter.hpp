// Google Benchmark's console report that also keeps the real time per
// iteration of each benchmark, so that a binary can print its figure as a
// ratio against the peer it measured in the same run. A benchmark run in
// repetitions is taken at its median repetition.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessorim {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[name] = r.GetAdjustedRealTime();
        medians_[name] = true;
      } else if (r.run_type == Run::RT_Iteration && !medians_[name]) {
        times_[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The real time per iteration of the benchmark function `name`, in its
  // own unit; none when it did not run or failed.
  std::optional<double> time(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end()) return std::nullopt;
    return it->second;
  }

  // The ratio of `ours` to `peer`; none unless both ran.
  std::optional<double> ratio(const std::string& ours, const std::string& peer) const {
    auto a = time(ours), b = time(peer);
    if (!a || !b || *b <= 0) return std::nullopt;
    return *a / *b;
  }

  // Prints "<label>: <ratio> <target>" when both ran.
  void print_ratio(const std::string& label, const std::string& ours, const std::string& peer,
                   const std::string& target) const {
    if (auto r = ratio(ours, peer)) std::printf("%s: %.2f %s\n", label.c_str(), *r, target.c_str());
  }

 private:
  std::map<std::string, double> times_;
  // The benchmarks whose time is their repetitions' median.
  std::map<std::string, bool> medians_;
};

// A benchmark binary's main: runs the benchmarks the command line names
// with a RatioReporter, then `print` with it (the ratio lines). 1 on an
// unknown argument, else 0.
inline int run_benchmarks_with_ratios(int argc, char** argv, const std::function<void(const RatioReporter&)>& print) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace tessorim
