// One tick of the collection road (read the kernel list, compute usage,
// aggregate for containers and domains) at 1,000, 10,000 and 50,000
// containers. Target: under 20 ms at 10,000 on one core, growing linearly.
// Then the container collector with and without 200 reseller lists.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/ratio_reporter.hpp"
#include "core/log.hpp"
#include "plugins/analysis/domain_usage_aggregator.hpp"
#include "plugins/analysis/zel_usage_aggregator.hpp"
#include "plugins/analysis/zel_usage_analyzer.hpp"
#include "plugins/collectors/zel_collector.hpp"
#include "tests/support/fake_clock.hpp"

namespace tessorim {
namespace {

namespace fs = std::filesystem;

class NoResellersPanel : public PanelApi {
 public:
  bool helper_exists() override { return true; }
  HelperResult<std::optional<std::string>> admin_email() override { return std::optional<std::string>(); }
  HelperResult<UserLookupResult> user_info(const std::vector<int64_t>&) override { return HelperError{"unused"}; }
  HelperResult<UserLookupResult> user_info_sys(const std::vector<int64_t>&) override { return HelperError{"unused"}; }
  HelperResult<std::vector<std::string>> resellers() override { return std::vector<std::string>{}; }
  HelperResult<std::optional<std::string>> login_url(std::string_view) override { return std::optional<std::string>(); }
};

// A version-10 list of `n` busy containers; `step` moves every counter.
std::string list_text(int64_t n, uint64_t step) {
  std::string out = "10:ZEL list\n";
  out.reserve(static_cast<size_t>(n) * 120);
  for (int64_t id = 0; id < n; ++id) {
    const uint64_t base = static_cast<uint64_t>(id) * 7 + step * 1000;
    out += "0," + std::to_string(id + 1000) + ",10000,10000,0,20,100,262144,262144,1024,1024,0,0,";
    out += std::to_string(id % 3) + "," + std::to_string(base * 1000000) + "," + std::to_string(base) + ",";
    out += std::to_string(base * 3) + ",0,0," + std::to_string(base % 262144) + ",0," + std::to_string(id % 5) +
           ",0," + std::to_string(base * 2) + "\n";
  }
  return out;
}

void BM_CollectionTick(benchmark::State& state) {
  install_logger(LogFilter(LogLevel::Error), {});
  const int64_t n = state.range(0);
  const fs::path root = fs::temp_directory_path() / ("collectors-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const std::string texts[2] = {list_text(n, 1), list_text(n, 2)};

  testing::FakeClock clock(1'700'000'000);
  ZelCollector collector(root, std::make_shared<NoResellersPanel>(),
                         [](std::string_view) -> Result<uint32_t> { return 0u; }, clock);
  ZelUsageAnalyzer analyzer;
  ZelUsageAggregator zel_aggregator(60);
  DomainUsageAggregator domain_aggregator(60);
  ZelData data;
  data.procs = 8;
  data.totalHz = 8'000'000'000;
  // A quarter of the containers are per-domain containers of account 1000.
  auto domains = std::make_shared<DomainOwnerMap>();
  for (int64_t id = 0; id < n; id += 4) (*domains)[static_cast<uint32_t>(id + 1000)] = DomainEntry{"/d", "d", 0};
  data.domain_owners = domains;

  size_t tick = 0;
  auto run_tick = [&] {
    if (!collector.execute(data).ok()) state.SkipWithError("collector failed");
    (void)analyzer.execute(data);
    (void)zel_aggregator.execute(data);
    (void)domain_aggregator.execute(data);
  };
  {
    std::ofstream(root / "list") << texts[1];
    run_tick();
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(root / "list", std::ios::trunc) << texts[tick++ % 2];
    clock.advance(std::chrono::seconds(5));
    state.ResumeTiming();
    run_tick();
  }
  state.counters["usages"] = static_cast<double>(data.zel_usages_5s->size());
  state.SetComplexityN(n);
  fs::remove_all(root);
  reset_logger_to_default();
}
BENCHMARK(BM_CollectionTick)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Complexity();

// The container collector alone on 10,000 containers, with `resellers`
// reseller lists of 30 member rows each (rows the main list has, in no
// order) and an aggregate row. Its peer is the same run without reseller
// lists: the ratio shows what the lists add to the main list's reading.
void collector_run(benchmark::State& state, int64_t resellers) {
  install_logger(LogFilter(LogLevel::Error), {});
  const fs::path root = fs::temp_directory_path() /
                        ("collectors-bench-r" + std::to_string(resellers) + "-" + std::to_string(::getpid()));
  fs::create_directories(root);
  const int64_t n = 10000;
  std::ofstream(root / "list") << list_text(n, 1);
  for (int64_t r = 0; r < resellers; ++r) {
    const std::string owner = std::to_string(2000 + r);
    fs::create_directories(root / "resellers" / ("zep" + owner));
    std::string text = "10:ZEL list\n";
    for (int64_t k = 0; k < 30; ++k) {
      // A stride coprime to n spreads each list's members over the host.
      const int64_t id = 1000 + ((r * 30 + k) * 7919) % n;
      text += owner + "," + std::to_string(id) + ",10000,10000,0,20,100,262144,262144,1024,1024,0,0,";
      text += std::to_string(k) + ",123456789,4567,0,0,0,77,0,1,0,99\n";
    }
    text += owner + ",4294967295,40000,40000,4,200,1000,8388608,2097152,10240,10240,0,0,1,2,3,4,5,6,7,8,9,10,11\n";
    std::ofstream(root / "resellers" / ("zep" + owner) / "list") << text;
  }
  testing::FakeClock clock(1'700'000'000);
  ZelCollector collector(root, std::make_shared<NoResellersPanel>(),
                         [](std::string_view) -> Result<uint32_t> { return 0u; }, clock);
  ZelData data;
  for (auto _ : state) {
    if (!collector.execute(data).ok()) state.SkipWithError("collector failed");
  }
  state.counters["rows"] = static_cast<double>(data.stats.size());
  fs::remove_all(root);
  reset_logger_to_default();
}

void BM_CollectorMainListOnly(benchmark::State& state) { collector_run(state, 0); }
BENCHMARK(BM_CollectorMainListOnly)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CollectorWith200ResellerLists(benchmark::State& state) { collector_run(state, 200); }
BENCHMARK(BM_CollectorWith200ResellerLists)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace tessorim

int main(int argc, char** argv) {
  return tessorim::run_benchmarks_with_ratios(argc, argv, [](const tessorim::RatioReporter& r) {
    r.print_ratio("collector with 200 reseller lists / main list alone (10,000 containers)",
                  "BM_CollectorWith200ResellerLists", "BM_CollectorMainListOnly", "  (no target)");
  });
}
