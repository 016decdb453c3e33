// Parsing the kernel container list at the sizes of large hosts: 10,000
// and 50,000 containers. Target: 10,000 in under 5 ms on one core, and
// linear growth (50,000 within 5.5 times the 10,000 figure).
// BM_ParseListFile and BM_ParseListFileOncePerSecond, run only when
// TESSORIM_BENCH_LIST names a list file, parse that file: the whole-daemon
// run of scripts/bench points it at its simulated host's list to set the
// daemon's tick against the parse.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "compat/proc_zel.hpp"
#include "core/text_file.hpp"

namespace {

// A v10 list with realistic counter widths, one line per container.
std::string make_v10_list(size_t containers) {
  std::string text = "10:ZEL kernel list\n";
  text.reserve(containers * 160 + 32);
  for (size_t i = 0; i < containers; ++i) {
    const size_t id = 1000 + i;
    text += std::to_string(i % 50) + "," + std::to_string(id) +
            ",100,100,0,20,100,1048576,262144,1024,1024,0,0,3,1234567890,524288,4096,0,2,131072,0,17,0,40\n";
  }
  return text;
}

// An old-layout (version 8) list with the same number of containers.
std::string make_v8_list(size_t containers) {
  std::string text = "8:ZEL kernel list\nid cpu lcpu ...\n";
  for (size_t i = 0; i < containers; ++i) {
    text += std::to_string(1000 + i) +
            " 1234567890 100 100 0 3 20 524288 1048576 0 0 4096 1024 0 131072 262144 0 17 100 0 40 1024 0\n";
  }
  return text;
}

void BM_ParseV10(benchmark::State& state) {
  const std::string text = make_v10_list(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = tessorim::parse_proc_zel_list(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseV10)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_ParseV8(benchmark::State& state) {
  const std::string text = make_v8_list(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = tessorim::parse_proc_zel_list(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseV8)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The parse of a list file, back to back, or, when `paced`, as the daemon
// runs its tick: once a second, its core idle in between. The back-to-back
// loop keeps the caches and the clock warm; a once-a-second burst finds
// them as the daemon's tick finds them, so the paced figure is the parse
// under the tick's own conditions.
void BM_ParseListFile(benchmark::State& state, const std::string& path, bool paced) {
  auto text = tessorim::read_utf8_file(path);
  if (!text.ok()) {
    state.SkipWithError(("the list file cannot be read: " + text.error().display()).c_str());
    return;
  }
  size_t entries = 0;
  for (auto _ : state) {
    if (paced) {
      state.PauseTiming();
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      std::this_thread::sleep_for(std::chrono::seconds(1) - now % std::chrono::seconds(1));
      state.ResumeTiming();
    }
    auto r = tessorim::parse_proc_zel_list(text.value());
    entries = r.ok() ? r.value().entries.size() : 0;
    benchmark::DoNotOptimize(r);
  }
  if (entries == 0) state.SkipWithError("the list file holds no containers");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(entries));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Only a run that names a list file measures it.
  if (const char* path = std::getenv("TESSORIM_BENCH_LIST"); path != nullptr && *path != '\0') {
    benchmark::RegisterBenchmark("BM_ParseListFile", BM_ParseListFile, std::string(path), false)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ParseListFileOncePerSecond", BM_ParseListFile, std::string(path), true)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(15);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
