// One burster tick over 10,000 containers (the input taken from the cycle
// record, the normal-limits file read, the tracker updated, the adjuster's
// decision and its calls into the stand-in container library), against
// nlohmann-json parsing the same normal-limits file in the same run.
// Target: the tick takes at most 2 times the parse; the ratio is printed
// after the runs. The stand-in library is found through the build folder
// (the binary re-executes itself with the loader's search path set).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/ratio_reporter.hpp"
#include "core/log.hpp"
#include "core/overload.hpp"
#include "core/zelapi.hpp"
#include "plugins/burster/adjust.hpp"

namespace tessorim {
namespace {

constexpr int kContainers = 10'000;
constexpr const char* kTick = "BM_BursterTick";
constexpr const char* kPeer = "BM_NlohmannParse";

uint32_t container_id(int i) { return 10001 + static_cast<uint32_t>(i); }
int64_t normal_cpu(int i) { return 10000 + 100 * (i % 50); }
int64_t normal_io(int i) { return 1024 * (1 + i % 8); }

std::string limits_text() {
  std::string text = "{";
  for (int i = 0; i < kContainers; ++i) {
    if (i > 0) text += ", ";
    text += '"';
    text += std::to_string(container_id(i));
    text += "\": {\"cpu\": ";
    text += std::to_string(normal_cpu(i));
    text += ", \"io\": ";
    text += std::to_string(normal_io(i));
    text += ", \"ncpu\": ";
    text += std::to_string(1 + i % 4);
    text += ", \"mem\": 1048576, \"ep\": ";
    text += std::to_string(20 + i % 30);
    text += ", \"pmem\": ";
    text += std::to_string(262144 + 4096 * (i % 64));
    text += ", \"nproc\": 100, \"iops\": 1024}";
  }
  return text + "}";
}

const std::filesystem::path& limits_file() {
  static const std::filesystem::path path = [] {
    std::filesystem::path p =
        std::filesystem::temp_directory_path() / ("tessorim-bench-burster-limits-" + std::to_string(::getpid()));
    std::ofstream(p, std::ios::binary | std::ios::trunc) << limits_text();
    return p;
  }();
  return path;
}

// A host with room to spare: every sample is idle.
class IdleHost : public StatSource {
 public:
  CpuTimes sample() override {
    times_[kIdleIndex] += 1000;
    return times_;
  }

 private:
  CpuTimes times_{};
};

// The cycle record of a tick: every container at its normal limits, its
// usage spread over 0 to 99 % of them.
ZelData cycle_record() {
  ZelData data;
  auto usages = std::make_shared<ZelUsageMap>();
  for (int i = 0; i < kContainers; ++i) {
    ProcZelEntry e;
    e.id = container_id(i);
    e.cpu_limit = static_cast<uint64_t>(normal_cpu(i));
    e.io_limit = static_cast<uint64_t>(normal_io(i));
    data.stats[e.id] = e;
    ZelUsage& u = (*usages)[e.id];
    u.cpu_usage = static_cast<double>(normal_cpu(i)) * static_cast<double>(i % 100) / 100.0;
    u.io_usage = static_cast<double>(normal_io(i)) * 1024.0 * static_cast<double>(i % 37) / 100.0;
  }
  data.zel_usages_5s = usages;
  return data;
}

// Discards every event (the daemon's file sink is not what is measured).
class NullSink : public LogSink {
 public:
  void emit(const LogRecord&) override {}
};

void BM_BursterTick(benchmark::State& state) {
  auto api = load_zel_api();
  if (!api) {
    state.SkipWithError("the stand-in container library could not be loaded");
    return;
  }
  auto factory = StateManagerFactory::create({}, LimitsSetter(api), 300, 3600, 2.0, 1.5);
  Adjuster adjuster(std::make_unique<OverloadDetector>(std::make_unique<IdleHost>(), 5, 0.1),
                    ZelsTracker(std::move(factory).value(), kZelIdBase),
                    std::make_unique<NormalLimitsFile>(limits_file()), 0.9);
  ZelData data = cycle_record();
  data.timestamp = 1700000000;
  // The first tick creates the state machines; the measured ticks are the
  // steady ones that follow.
  adjuster.step(burster_input_from(data));
  for (auto _ : state) {
    ++data.timestamp;
    auto events = adjuster.step(burster_input_from(data));
    benchmark::DoNotOptimize(events);
  }
  if (adjuster.tracker().managers().size() != kContainers) state.SkipWithError("not every container is tracked");
  state.SetItemsProcessed(state.iterations() * kContainers);
}
BENCHMARK(BM_BursterTick)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::filesystem::path& path = limits_file();
  for (auto _ : state) {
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
  // The loader reads its search path only at start: set it and start again.
  constexpr const char* kMarker = "TESSORIM_BURSTER_BENCH_LIBDIR";
  const char* done = std::getenv(kMarker);
  if (done == nullptr || std::strcmp(done, ZEL_BENCH_LIBDIR) != 0) {
    setenv("LD_LIBRARY_PATH", ZEL_BENCH_LIBDIR, 1);
    setenv(kMarker, ZEL_BENCH_LIBDIR, 1);
    // Nothing of the simulated host: the library only answers.
    unsetenv("TESSORIM_ROOT");
    execv("/proc/self/exe", argv);
    std::perror("re-exec with LD_LIBRARY_PATH");
    return 1;
  }
  tessorim::install_logger(tessorim::LogFilter(tessorim::LogLevel::Info), {std::make_shared<tessorim::NullSink>()});
  const int status = tessorim::run_benchmarks_with_ratios(argc, argv, [](const tessorim::RatioReporter& r) {
    r.print_ratio("burster tick / nlohmann-json parse of its normal-limits file", tessorim::kTick, tessorim::kPeer,
                  "(target at most 2x)");
  });
  std::error_code ec;
  std::filesystem::remove(tessorim::limits_file(), ec);
  return status;
}
