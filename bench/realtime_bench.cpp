// The real-time file savers on a large host: one tick's top file and info
// file for 10,000 containers (target for the top file: under 20 ms), each
// against its peer measured in the same run: the same bytes, made once,
// written by replace_file through the same steps (create, write, close,
// rename over the previous file). The ratio is what making the text adds
// to the file system's part.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/ratio_reporter.hpp"
#include "core/files.hpp"
#include "core/text_file.hpp"
#include "plugins/realtime/file_saver.hpp"
#include "plugins/realtime/kolvarenix_top_file_saver.hpp"

namespace {

using namespace tessorim;

// 10,000 accounts with realistic fractional usage, every tenth with two
// per-domain containers.
ZelData large_tick(uint32_t containers) {
  ZelData data;
  data.timestamp = 1700000000;
  data.ZEL_VERSION = 8;
  data.procs = 16;
  ZelUsageMap usages;
  DomainUsageMap domain_usages;
  DomainOwnerMap registry;
  for (uint32_t i = 0; i <= containers; ++i) {
    const uint32_t id = i == 0 ? 0 : 1000 + i;
    ZelUsage u;
    u.cpu_usage = 12.345 * i;
    u.lcpu = 10000;
    u.io_usage = 1024.5 * i;
    u.io = 1048576;
    u.iops = i % 37;
    u.liops = 1024;
    u.mep = i % 20;
    u.lep = 20;
    u.memphy = 1234.56 + i;
    u.lmemphy = 262144;
    u.nproc = i % 50;
    u.lnproc = 100;
    usages.emplace(id, u);
    data.stats.emplace(id, ProcZelEntry{});
    if (i != 0 && i % 10 == 0) {
      for (uint32_t k = 0; k < 2; ++k) {
        const uint32_t domain = 2000000 + i * 2 + k;
        registry.emplace(domain, DomainEntry{"/home/u" + std::to_string(i) + "/public_html",
                                             "site" + std::to_string(domain) + ".example", id});
        domain_usages.emplace(DomainUsageKey{id, domain}, u);
      }
    }
  }
  data.zel_usages_5s = std::make_shared<const ZelUsageMap>(std::move(usages));
  data.domain_usages_5s = std::make_shared<const DomainUsageMap>(std::move(domain_usages));
  data.domain_owners = std::make_shared<const DomainOwnerMap>(std::move(registry));
  return data;
}

std::filesystem::path scratch_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tessorim-bench-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  return made ? std::filesystem::path(made) : std::filesystem::temp_directory_path();
}

// Makes the file once with the saver `make` gives for a path, then
// replaces `name` with its bytes on every iteration.
template <typename MakeSaver>
void replace_with_bytes_made(benchmark::State& state, const std::string& name, MakeSaver make) {
  ZelData data = large_tick(static_cast<uint32_t>(state.range(0)));
  const auto dir = scratch_dir();
  auto saver = make(dir / "made");
  auto bytes = saver.execute(data).ok() ? read_utf8_file(dir / "made") : IoError::custom("the saver failed");
  if (!bytes.ok()) state.SkipWithError("cannot make the file");
  for (auto _ : state) {
    if (!bytes.ok() || !replace_file(dir / name, *bytes).ok()) state.SkipWithError("replace failed");
  }
  std::filesystem::remove_all(dir);
}

void BM_TopFile10k(benchmark::State& state) {
  ZelData data = large_tick(static_cast<uint32_t>(state.range(0)));
  const auto dir = scratch_dir();
  KolvarenixTopFileSaver saver(dir / "kolvarenix_top.json", false);
  for (auto _ : state) {
    if (!saver.execute(data).ok()) state.SkipWithError("top file write failed");
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(dir / "kolvarenix_top.json"));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TopFile10k)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_TopFileBytesReplaced(benchmark::State& state) {
  replace_with_bytes_made(state, "kolvarenix_top.json",
                          [](const std::filesystem::path& path) { return KolvarenixTopFileSaver(path, false); });
}
BENCHMARK(BM_TopFileBytesReplaced)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_InfoFile10k(benchmark::State& state) {
  ZelData data = large_tick(static_cast<uint32_t>(state.range(0)));
  const auto dir = scratch_dir();
  FileSaver saver(dir / "info");
  for (auto _ : state) {
    if (!saver.execute(data).ok()) state.SkipWithError("info file write failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InfoFile10k)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_InfoFileBytesReplaced(benchmark::State& state) {
  replace_with_bytes_made(state, "info", [](const std::filesystem::path& path) { return FileSaver(path); });
}
BENCHMARK(BM_InfoFileBytesReplaced)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return tessorim::run_benchmarks_with_ratios(argc, argv, [](const tessorim::RatioReporter& r) {
    r.print_ratio("top file / its bytes replaced whole", "BM_TopFile10k", "BM_TopFileBytesReplaced", "");
    r.print_ratio("info file / its bytes replaced whole", "BM_InfoFile10k", "BM_InfoFileBytesReplaced", "");
  });
}
