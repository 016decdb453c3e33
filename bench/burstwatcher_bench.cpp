// One critical pass of the burst watcher over 10,000 containers (the
// kernel list read and parsed, the normal-limits cache refreshed, every
// container looked up, 1,000 of them set back through the stand-in
// container library), against nlohmann-json parsing the same
// normal-limits file in the same run. Target: at most 3 times the parse,
// and under 100 ms; both are printed after the runs.
#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.hpp"
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/burstwatcher/watcher.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"
#include "core/zelapi.hpp"

namespace tessorim::burstwatcher {
namespace {

constexpr int kContainers = 10'000;
constexpr int kBurstingEvery = 10;  // 1,000 of them
constexpr const char* kPass = "BM_CriticalPass";
constexpr const char* kPeer = "BM_NlohmannParse";

int64_t normal_cpu(int i) { return 10000 + 100 * (i % 50); }

std::string limits_text() {
  std::string text = "{";
  for (int i = 0; i < kContainers; ++i) {
    if (i > 0) text += ", ";
    text += "\"" + std::to_string(10001 + i) + "\": {\"cpu\": " + std::to_string(normal_cpu(i)) +
            ", \"io\": " + std::to_string(1024 * (1 + i % 8)) + ", \"ncpu\": " + std::to_string(1 + i % 4) +
            ", \"mem\": 1048576, \"ep\": " + std::to_string(20 + i % 30) + ", \"pmem\": " +
            std::to_string(262144 + 4096 * (i % 64)) + ", \"nproc\": 100, \"iops\": 1024}";
  }
  return text + "}";
}

// The kernel's version-10 list as the simulated host writes it; every
// tenth container runs at twice its normal CPU limit.
std::string list_text() {
  std::string text = "10:bench kernel container list\n";
  for (int i = 0; i < kContainers; ++i) {
    const int64_t cpu = normal_cpu(i) * (i % kBurstingEvery == 0 ? 2 : 1);
    text += std::to_string(2000 + i % 20) + "," + std::to_string(10001 + i) + "," + std::to_string(cpu) + "," +
            std::to_string(cpu) + ",1,20,100,1048576,262144,1024,1024,0,0,3,123456789,2048,4096,0,0,65536,0,12,0,77\n";
  }
  return text;
}

struct Files {
  std::filesystem::path dir;
  std::filesystem::path limits;
  std::filesystem::path list;
  std::filesystem::path setup_log;
};

const Files& files() {
  static const Files f = [] {
    Files out;
    out.dir = std::filesystem::temp_directory_path() / ("tessorim-bench-burstwatcher-" + std::to_string(::getpid()));
    std::filesystem::create_directories(out.dir);
    out.limits = out.dir / "effective-normal-limits";
    out.list = out.dir / "list";
    out.setup_log = out.dir / "zel_setup.log";
    std::ofstream(out.limits, std::ios::binary | std::ios::trunc) << limits_text();
    std::ofstream(out.list, std::ios::binary | std::ios::trunc) << list_text();
    return out;
  }();
  return f;
}

class NoSleep : public Clock {
 public:
  std::chrono::system_clock::time_point system_now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds) override {}
};

class ZeroStats : public StatSource {
 public:
  CpuTimes sample() override { return {}; }
};

// The stand-in library, loaded by its path first so that the binding's
// lookup by name finds it already in the process.
std::shared_ptr<ZelApi> stand_in_library() {
  const char* build = std::getenv("TESSORIM_BUILD_DIR");
  const std::string path = std::string(build ? build : ".") + "/testing/libzel.so.0";
  if (::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) return nullptr;
  ::setenv("ZEL_STUB_SETUP_LOG", files().setup_log.c_str(), 1);
  return load_zel_api();
}

void BM_CriticalPass(benchmark::State& state) {
  auto api = stand_in_library();
  if (!api) {
    state.SkipWithError("the stand-in container library did not load (set TESSORIM_BUILD_DIR)");
    return;
  }
  size_t restores = 0;
  NoSleep clock;
  WatcherSeams seams;
  seams.clock = &clock;
  seams.read_list = [] { return read_utf8_file(files().list); };
  seams.restore = [&](uint32_t id, const ZelLimits& l) {
    ++restores;
    return zel_api_set_limits(*api, id, l);
  };
  seams.normal_limits_path = files().limits;
  // A threshold above 1: every pass is critical.
  BurstWatcher watcher(BurstWatcherConfig{true, 1.5, 15}, std::make_unique<ZeroStats>(), std::move(seams));
  for (auto _ : state) {
    restores = 0;
    watcher.run_pass();
    if (restores != kContainers / kBurstingEvery) state.SkipWithError("the pass did not restore 1,000 containers");
  }
  state.SetItemsProcessed(state.iterations() * kContainers);
}
BENCHMARK(BM_CriticalPass)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(files().limits, std::ios::binary);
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
}  // namespace tessorim::burstwatcher

int main(int argc, char** argv) {
  using namespace tessorim;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The pass logs nothing at this level; a refused restore would warn.
  install_logger(LogFilter(LogLevel::Warn), {std::make_shared<FdLogSink>(2, false)});
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto pass = reporter.time(burstwatcher::kPass);
  if (auto r = reporter.ratio(burstwatcher::kPass, burstwatcher::kPeer)) {
    std::printf("critical pass / nlohmann-json parse: %.2fx (target at most 3x); pass %.1f ms (target under 100 ms)\n",
                *r, *pass);
  }
  std::error_code ec;
  std::filesystem::remove_all(burstwatcher::files().dir, ec);
  benchmark::Shutdown();
  return 0;
}
