// One tick of the collection road (read the kernel list, compute usage,
// aggregate for containers and domains) at 1,000, 10,000 and 50,000
// containers. Target: under 20 ms at 10,000 on one core, growing linearly.
// Then the container collector with and without 200 reseller lists, and
// the container collector, usage analyzer and container aggregator alone
// on an ordinary tick of 10,000 accounts beside the parse of their main
// list.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/ratio_reporter.hpp"
#include "compat/proc_zel.hpp"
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

// The usage figures of one row of a bench list; its faults are 0.
struct RowUsage {
  uint64_t mep, cpu, mem, io, memphy, nproc, iops;
};

// One version-10 row of container `id` under reseller `owner` (0 for
// none), with the limits every bench container has.
std::string container_row(int64_t owner, int64_t id, const RowUsage& u) {
  return std::to_string(owner) + "," + std::to_string(id) + ",10000,10000,0,20,100,262144,262144,1024,1024,0,0," +
         std::to_string(u.mep) + "," + std::to_string(u.cpu) + "," + std::to_string(u.mem) + "," +
         std::to_string(u.io) + ",0,0," + std::to_string(u.memphy) + ",0," + std::to_string(u.nproc) + ",0," +
         std::to_string(u.iops) + "\n";
}

// The aggregate row of reseller `owner`; `last` is its last figure.
std::string aggregate_row(const std::string& owner, uint64_t last) {
  return owner + ",4294967295,40000,40000,4,200,1000,8388608,2097152,10240,10240,0,0,1,2,3,4,5,6,7,8,9,10," +
         std::to_string(last) + "\n";
}

// A version-10 list of `n` busy containers; `step` moves every counter.
std::string list_text(int64_t n, uint64_t step) {
  std::string out = "10:ZEL list\n";
  out.reserve(static_cast<size_t>(n) * 120);
  for (int64_t id = 0; id < n; ++id) {
    const uint64_t base = static_cast<uint64_t>(id) * 7 + step * 1000;
    const auto i = static_cast<uint64_t>(id);
    out += container_row(0, id + 1000, {i % 3, base * 1000000, base, base * 3, base % 262144, i % 5, base * 2});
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
      text += container_row(2000 + r, id, {static_cast<uint64_t>(k), 123456789, 4567, 0, 77, 1, 99});
    }
    text += aggregate_row(owner, 11);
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

// A host of `n` accounts (ids from 10001) as the daemon's run sees it:
// every fifth account idle (no processes, counters still), one busy one
// in ten over its processor limit, three accounts in five
// listed under one of 200 resellers, each reseller with an aggregate row.
// `step` moves the busy accounts' counters.
struct AccountHost {
  std::string main;
  std::vector<std::pair<std::string, std::string>> reseller_lists;  // (entry, text)
};

AccountHost account_host(int64_t n, uint64_t step) {
  constexpr int64_t kResellers = 200;
  AccountHost host;
  std::vector<std::string> members(kResellers);
  host.main = "10:ZEL list\n0,0,10000,10000,0,20,100,262144,262144,1024,1024,0,0,0,0,0,0,0,0,0,0,0,0,0\n";
  host.main.reserve(static_cast<size_t>(n) * 120);
  for (int64_t i = 0; i < n; ++i) {
    const int64_t id = 10001 + i;
    const bool idle = i % 5 == 0;
    const int64_t reseller = i % 5 < 3 ? 2000 + i % kResellers : 0;
    const uint64_t base = static_cast<uint64_t>(i) * 7 + (idle ? 0 : step * 1000);
    const auto k = static_cast<uint64_t>(i);
    // Every tenth busy account runs into its processor limit.
    const uint64_t cpu = base * (i % 10 == 1 ? 20'000'000 : 100'000);
    const std::string row = container_row(
        reseller, id, {idle ? 0 : 1 + k % 3, cpu, base, base, base % 262144, idle ? 0 : 1 + k % 5, base / 2});
    host.main += row;
    if (reseller != 0) members[static_cast<size_t>(reseller - 2000)] += row;
  }
  for (int64_t r = 0; r < kResellers; ++r) {
    const std::string owner = std::to_string(2000 + r);
    host.reseller_lists.emplace_back("zep" + owner,
                                     "10:ZEL list\n" + members[static_cast<size_t>(r)] + aggregate_row(owner, step));
  }
  return host;
}

// The cycle record of an ordinary tick of that host: two readings one
// second apart taken by the container collector, usage not yet analysed.
// The lists of the two seconds are written once, each in its own folder;
// the collector reads them through a link that each reading turns to the
// other folder.
class AccountTick {
 public:
  AccountTick()
      : dir_(fs::temp_directory_path() / ("collectors-bench-tick-" + std::to_string(::getpid()))),
        clock_(1'700'000'000),
        collector_(dir_ / "now", std::make_shared<NoResellersPanel>(),
                   [](std::string_view) -> Result<uint32_t> { return 0u; }, clock_) {
    data.procs = 32;
    data.totalHz = 32'000'000'000;
    for (uint64_t step : {1, 2}) write(dir_ / std::to_string(step), account_host(kAccounts, step));
    ok = collect() && collect();
  }
  ~AccountTick() { fs::remove_all(dir_); }

  static constexpr int64_t kAccounts = 10000;
  ZelData data;
  bool ok = false;

  // Takes the next reading, one second after the last, of the other
  // second's lists.
  bool collect() {
    step_ = step_ % 2 + 1;
    fs::remove(dir_ / "now");
    fs::create_directory_symlink(std::to_string(step_), dir_ / "now");
    clock_.advance(std::chrono::seconds(1));
    return collector_.execute(data).ok();
  }

 private:
  static void write(const fs::path& root, const AccountHost& host) {
    fs::create_directories(root);
    std::ofstream(root / "list") << host.main;
    for (const auto& [entry, text] : host.reseller_lists) {
      fs::create_directories(root / "resellers" / entry);
      std::ofstream(root / "resellers" / entry / "list") << text;
    }
  }

  fs::path dir_;
  testing::FakeClock clock_;
  ZelCollector collector_;
  int step_ = 0;
};

// With `cold` every run finds the caches as a daemon tick,
// once a second, finds them: the untimed pause before it writes a buffer
// larger than the last-level cache.
class CacheEvictor {
 public:
  explicit CacheEvictor(bool cold) : buffer_(cold ? 64u << 20 : 0) {}
  void operator()(benchmark::State& state) {
    if (buffer_.empty()) return;
    state.PauseTiming();
    for (size_t i = 0; i < buffer_.size(); i += 64) buffer_[i] = static_cast<char>(buffer_[i] + 1);
    benchmark::ClobberMemory();
    state.ResumeTiming();
  }

 private:
  std::vector<char> buffer_;
};

// The analyzer on the same two readings tick after tick: each run
// recomputes everything from them, as every daemon tick does.
void analyzer_run(benchmark::State& state, bool cold) {
  install_logger(LogFilter(LogLevel::Error), {});
  AccountTick tick;
  if (!tick.ok) state.SkipWithError("collector failed");
  ZelUsageAnalyzer analyzer;
  CacheEvictor evict(cold);
  for (auto _ : state) {
    evict(state);
    (void)analyzer.execute(tick.data);
  }
  state.counters["usages"] = static_cast<double>(tick.data.zel_usages_5s->size());
  reset_logger_to_default();
}
void BM_AnalyzerOrdinaryTick(benchmark::State& state) { analyzer_run(state, false); }
BENCHMARK(BM_AnalyzerOrdinaryTick)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
void BM_AnalyzerOrdinaryTickCold(benchmark::State& state) { analyzer_run(state, true); }
BENCHMARK(BM_AnalyzerOrdinaryTickCold)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The container collector on that host, the lists of the two seconds in
// turn: each run reads them all and builds the reading (the turn of the
// link, a few microseconds, is timed with it).
void collector_tick_run(benchmark::State& state, bool cold) {
  install_logger(LogFilter(LogLevel::Error), {});
  AccountTick tick;
  if (!tick.ok) state.SkipWithError("collector failed");
  CacheEvictor evict(cold);
  for (auto _ : state) {
    evict(state);
    if (!tick.collect()) state.SkipWithError("collector failed");
  }
  state.counters["rows"] = static_cast<double>(tick.data.stats.size());
  reset_logger_to_default();
}
void BM_CollectorOrdinaryTick(benchmark::State& state) { collector_tick_run(state, false); }
BENCHMARK(BM_CollectorOrdinaryTick)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
void BM_CollectorOrdinaryTickCold(benchmark::State& state) { collector_tick_run(state, true); }
BENCHMARK(BM_CollectorOrdinaryTickCold)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The container aggregator adding one tick's usage to an open period (the
// record's time stays put, so the period never closes).
void aggregator_run(benchmark::State& state, bool cold) {
  install_logger(LogFilter(LogLevel::Error), {});
  AccountTick tick;
  if (!tick.ok) state.SkipWithError("collector failed");
  ZelUsageAnalyzer analyzer;
  (void)analyzer.execute(tick.data);
  ZelUsageAggregator aggregator(60);
  CacheEvictor evict(cold);
  for (auto _ : state) {
    evict(state);
    (void)aggregator.execute(tick.data);
  }
  state.counters["accumulators"] = static_cast<double>(aggregator.open_accumulators());
  reset_logger_to_default();
}
void BM_AggregatorOrdinaryTick(benchmark::State& state) { aggregator_run(state, false); }
BENCHMARK(BM_AggregatorOrdinaryTick)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
void BM_AggregatorOrdinaryTickCold(benchmark::State& state) { aggregator_run(state, true); }
BENCHMARK(BM_AggregatorOrdinaryTickCold)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The peer: the parse of that host's main list.
void BM_AccountMainListParse(benchmark::State& state) {
  const std::string text = account_host(AccountTick::kAccounts, 2).main;
  for (auto _ : state) {
    auto reading = parse_proc_zel_list(text);
    benchmark::DoNotOptimize(reading);
  }
}
BENCHMARK(BM_AccountMainListParse)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace tessorim

int main(int argc, char** argv) {
  return tessorim::run_benchmarks_with_ratios(argc, argv, [](const tessorim::RatioReporter& r) {
    r.print_ratio("collector with 200 reseller lists / main list alone (10,000 containers)",
                  "BM_CollectorWith200ResellerLists", "BM_CollectorMainListOnly", "  (no target)");
    r.print_ratio("container collector, ordinary tick / main list parse (10,000 accounts)",
                  "BM_CollectorOrdinaryTick", "BM_AccountMainListParse", "  (no target)");
    r.print_ratio("container collector, ordinary tick, cold caches / main list parse (10,000 accounts)",
                  "BM_CollectorOrdinaryTickCold", "BM_AccountMainListParse", "  (no target)");
    r.print_ratio("usage analyzer, ordinary tick / main list parse (10,000 accounts)", "BM_AnalyzerOrdinaryTick",
                  "BM_AccountMainListParse", "  (no target)");
    r.print_ratio("usage analyzer, ordinary tick, cold caches / main list parse (10,000 accounts)",
                  "BM_AnalyzerOrdinaryTickCold", "BM_AccountMainListParse", "  (no target)");
    r.print_ratio("container aggregator, ordinary tick / main list parse (10,000 accounts)",
                  "BM_AggregatorOrdinaryTick", "BM_AccountMainListParse", "  (no target)");
    r.print_ratio("container aggregator, ordinary tick, cold caches / main list parse (10,000 accounts)",
                  "BM_AggregatorOrdinaryTickCold", "BM_AccountMainListParse", "  (no target)");
  });
}
