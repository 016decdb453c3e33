// One tick of the collection road (read the kernel list, compute usage,
// aggregate for containers and domains) at 1,000, 10,000 and 50,000
// containers. Target: under 20 ms at 10,000 on one core, growing linearly.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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

}  // namespace
}  // namespace tessorim

BENCHMARK_MAIN();
