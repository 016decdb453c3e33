// Writing and reading the exchange document of a cycle record with
// 10,000 containers, every exchanged map filled. Target: each direction
// under 50 ms on one core.
#include <benchmark/benchmark.h>

#include "core/json/json_writer.hpp"
#include "plugins/bridge/exchange.hpp"
#include "testing/exchange/reference_reader.hpp"

namespace tessorim {
namespace {

// Container ids run from 1000 to 1000 + n - 1, and each id gets an entry in every per-container
// map. Most usage figures scale with i, so the numbers written differ in length from container to
// container; container 1000 has zeros there.
ZelData big_record(uint32_t n) {
  ZelData d;
  d.ZEL_VERSION = 8;
  d.procs = 32;
  // The ull suffixes keep the product in 64 bits: 32 * 2,400,000,000 is 76,800,000,000, beyond 32
  // bits.
  d.totalHz = 32ull * 2'400'000'000ull;
  d.timestamp = 1'700'000'005;
  d.old_timestamp = 1'700'000'000;
  ZelUsageMap usages;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t id = 1000 + i;
    ProcZelEntry e;
    e.id = id;
    e.cpu_usage = 123'456'789ull * i;
    e.cpu_limit = 100;
    e.cpu_max_limit = 100;
    e.mep = i % 20;
    e.mep_limit = 20;
    e.mem_usage = 1'234'567ull * i;
    e.mem_limit = 1ull << 31;
    e.io_usage = 77'777ull * i;
    e.io_limit = 1024;
    e.memphy = 654'321ull * i;
    e.memphy_limit = 1ull << 30;
    e.nproc = i % 100;
    e.nproc_limit = 100;
    e.iops = 12'345ull * i;
    e.iops_limit = 1024;
    d.stats[id] = e;
    d.old_stats[id] = e;
    ZelUsage u;
    u.zel_version = 8;
    u.time = 5.001234;
    u.cpu_usage = 0.37 * i;
    u.mem_usage = 1234567.0 * i;
    u.io_usage = 12.5 * i;
    u.memphy = 654321.0 * i;
    u.nproc = i % 100;
    u.iops = 0.2 * i;
    u.lcpu = 100;
    u.lmem = 1ull << 31;
    usages[id] = u;
    AggregatedZelUsage a;
    a.id = id;
    a.count = 12;
    a.cpu = 0.31 * i;
    a.mem = 1234567.5 * i;
    a.io = 3.25 * i;
    a.memphy = 1.0 * i;
    a.created = 1'700'000'000;
    d.zel_usage[id] = a;
    d.faults[id] = FaultInfo{id, i % 2 == 0, false, false, false, false, false};
  }
  // The map is filled as a local first because the record holds it through a pointer to const;
  // after the move `usages` must not be read.
  d.zel_usages_5s = std::make_shared<const ZelUsageMap>(std::move(usages));
  // The user list stays at 1,000 entries whatever n is.
  for (uint32_t i = 0; i < 1000; ++i) d.users.push_back({1000 + i, "user" + std::to_string(i), "server-1"});
  return d;
}

// Built on the first call and shared by all four benchmarks, which call it ahead of their timed
// loops so that filling the maps is not measured.
const ZelData& record() {
  static const ZelData d = big_record(10'000);
  return d;
}

void BM_ExchangeWriteText(benchmark::State& state) {
  const ZelData& d = record();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = zel_data_to_json_text(d);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExchangeWriteText)->Unit(benchmark::kMillisecond);

// The time covers both building the JSON value and dumping it to text.
void BM_ExchangeWriteValue(benchmark::State& state) {
  const ZelData& d = record();
  for (auto _ : state) {
    std::string text = json_dump(zel_data_to_json(d));
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_ExchangeWriteValue)->Unit(benchmark::kMillisecond);

void BM_ExchangeReadText(benchmark::State& state) {
  const std::string text = zel_data_to_json_text(record());
  for (auto _ : state) {
    // A fresh record each time, so no iteration updates one already filled; its construction and
    // destruction count in the time.
    ZelData d;
    auto r = zel_data_update_from_json_text(d, text);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ExchangeReadText)->Unit(benchmark::kMillisecond);

void BM_ExchangeReadValue(benchmark::State& state) {
  const std::string text = zel_data_to_json_text(record());
  for (auto _ : state) {
    ZelData d;
    // Parsing stays inside the loop, so this figure is for text to record, like
    // BM_ExchangeReadText.
    auto r = zel_data_update_from_json(d, nlohmann::json::parse(text));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ExchangeReadValue)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessorim
BENCHMARK_MAIN();
