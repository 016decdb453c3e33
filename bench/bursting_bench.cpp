// Reading the normal-limits file of 10,000 containers, against
// nlohmann-json parsing the same file in the same run. Target: the
// reader takes at most 1.2 times nlohmann-json's time; the ratio is
// printed after the runs.
#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bursting/normal_limits.hpp"

namespace tessorim {
namespace {

// Both benchmarks parse one generated JSON file, so their times differ by the parser and not by
// the input. The first call to limits_file() writes that file, and later calls return the same
// path. main runs the benchmarks through a RatioReporter, asks it for the ratio by benchmark name,
// and deletes the file at the end.
constexpr int kContainers = 10'000;
// main looks the times up by these two strings, so they must match the function names given to
// BENCHMARK.
constexpr const char* kReader = "BM_NormalLimitsReader";
constexpr const char* kPeer = "BM_NlohmannParse";

std::string limits_text() {
  std::string text = "{";
  for (int i = 0; i < kContainers; ++i) {
    if (i > 0) text += ", ";
    const int id = 10001 + i;
    // For i = 51 the entry is "10052" with cpu 10100, io 4096, ncpu 4, ep 41 and pmem 471040.
    text += "\"" + std::to_string(id) + "\": {\"cpu\": " + std::to_string(10000 + 100 * (i % 50)) +
            ", \"io\": " + std::to_string(1024 * (1 + i % 8)) + ", \"ncpu\": " + std::to_string(1 + i % 4) +
            ", \"mem\": 1048576, \"ep\": " + std::to_string(20 + i % 30) + ", \"pmem\": " +
            std::to_string(262144 + 4096 * (i % 64)) + ", \"nproc\": 100, \"iops\": 1024}";
  }
  return text + "}";
}

const std::filesystem::path& limits_file() {
  static const std::filesystem::path path = [] {
    std::filesystem::path p =
        std::filesystem::temp_directory_path() / ("tessorim-bench-normal-limits-" + std::to_string(::getpid()));
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before the path is returned.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << limits_text();
    return p;
  }();
  return path;
}

void BM_NormalLimitsReader(benchmark::State& state) {
  const std::filesystem::path& path = limits_file();
  for (auto _ : state) {
    auto map = read_zel_limits_map(path);
    if (!map.ok() || map->size() != kContainers) state.SkipWithError("the reader refused the file");
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * kContainers);
}
BENCHMARK(BM_NormalLimitsReader)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::filesystem::path& path = limits_file();
  for (auto _ : state) {
    // The file is read inside the loop because the reader above is also handed only a path.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = nlohmann::json::parse(text.str());
    if (doc.size() != kContainers) state.SkipWithError("nlohmann-json read a different file");
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * kContainers);
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessorim

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tessorim::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (auto r = reporter.ratio(tessorim::kReader, tessorim::kPeer))
    std::printf("normal-limits reader / nlohmann-json parse: %.2fx (target at most 1.2x)\n", *r);
  std::error_code ec;
  // If a filter left both benchmarks out, this call itself writes the file before it is removed.
  std::filesystem::remove(tessorim::limits_file(), ec);
  benchmark::Shutdown();
  return 0;
}
