// svg_to_png of the default chart (a day, default panels) and of the
// 366-day eight-panel chart, beside rsvg-convert on the same SVG in the
// same run. Both draw with librsvg, so this is not a race between two
// rasterisers: it measures what the in-process PNG path (the library
// called on the document in memory, the PNG encoded from its surface)
// costs over the library's own command-line tool. Target: at most 1.2
// times the rsvg-convert time. Another rasteriser is not compared: the
// charts must look as librsvg draws them, and the converters at hand
// hand SVG to librsvg or to a renderer that lacks parts of it.
//
// render_svg_chart over 366 days of 60-second rows of one container with
// all eight panels, beside the time rsvg-convert takes to draw the same
// SVG to PNG in the same run. Target: under 300 ms, at most 3 times the
// rsvg-convert time.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "chart/chart_output.hpp"
#include "chart/svg_chart.hpp"

namespace {

using tessorim::chart::ChartOptions;
using tessorim::chart::HistoryRow;

constexpr int64_t kFrom = 1704067200;  // 2024-01-01 00:00 UTC
constexpr size_t kRows = 366 * 1440;

// A busy account: a daily CPU rhythm with noise, memory that creeps and
// drops, bursts of IO, small whole counts of entry processes and
// processes, limits raised once a month, faults now and then.
std::vector<HistoryRow> year_of_rows() {
  std::vector<HistoryRow> rows(kRows);
  uint32_t seed = 7;
  const auto noise = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / 16777216.0;
  };
  for (size_t i = 0; i < kRows; ++i) {
    HistoryRow& r = rows[i];
    const double day = static_cast<double>(i % 1440) / 1440.0;
    const double month = static_cast<double>(i / (30 * 1440));
    r.id = 1001;
    r.time_bucket = kFrom + static_cast<int64_t>(i) * 60;
    r.time_end = r.time_bucket + 60;
    r.aCPU = 25 + 20 * std::sin(day * 2 * M_PI) + 10 * noise();
    r.lCPU = 100 + 10 * month;
    r.CPUf = noise() < 0.002 ? 1 + std::floor(noise() * 5) : 0;
    r.aVMem = 200000 + static_cast<double>(i % 20000) * 3 + 5000 * noise();
    r.lVMem = 524288;
    r.aPMem = 100000 + static_cast<double>(i % 30000) * 2 + 3000 * noise();
    r.lPMem = 262144 + 1000 * month;
    r.PMemF = noise() < 0.0005 ? 1 : 0;
    r.aIO = noise() < 0.05 ? 1048576 * 20 * noise() : 1048576 * 0.5 * noise();
    r.lIO = 1048576.0 * 40;
    r.IOf = noise() < 0.0005 ? 1 : 0;
    r.aIOPS = std::floor(200 * noise());
    r.lIOPS = 1024;
    r.aEP = std::floor(4 * noise());
    r.lEP = 20;
    r.EPf = noise() < 0.0002 ? 1 : 0;
    r.aNproc = std::floor(10 + 8 * noise());
    r.lNproc = 100;
    r.anyF = r.CPUf + r.PMemF + r.IOf + r.EPf;
  }
  return rows;
}

ChartOptions year_options() {
  ChartOptions o;
  o.width = 550;
  o.height = 120;
  o.from = kFrom;
  o.to = kFrom + static_cast<int64_t>(kRows) * 60;
  o.show_all = true;
  o.fault_style = tessorim::chart::FaultStyle::overlay;
  o.db_usage_mode = "all";
  return o;
}

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The median time of three rsvg-convert runs on the document; -1 when it
// cannot run.
double rsvg_convert_ms(const std::string& svg) {
  char dir[] = "/tmp/tessorim-chart-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return -1;
  const std::string svg_path = std::string(dir) + "/year.svg", png_path = std::string(dir) + "/year.png";
  std::ofstream(svg_path, std::ios::binary) << svg;
  const std::string command = "rsvg-convert -f png -o '" + png_path + "' '" + svg_path + "' 2>/dev/null";
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) break;
    times.push_back(milliseconds_since(start));
  }
  std::remove(svg_path.c_str());
  std::remove(png_path.c_str());
  ::rmdir(dir);
  if (times.size() < 3) return -1;
  std::sort(times.begin(), times.end());
  return times[1];
}

void BM_RenderSvgChartYear(benchmark::State& state) {
  ::setenv("TZ", "UTC", 1);
  const tessorim::chart::ChartRows rows(year_of_rows());
  const ChartOptions options = year_options();
  auto first = tessorim::chart::render_svg_chart(rows, {}, options);
  if (!first.ok()) {
    state.SkipWithError(first.error().text().c_str());
    return;
  }
  const double peer = rsvg_convert_ms(*first);
  double total = 0;
  size_t runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto svg = tessorim::chart::render_svg_chart(rows, {}, options);
    total += milliseconds_since(start);
    ++runs;
    benchmark::DoNotOptimize(svg);
  }
  const double ours = runs == 0 ? 0 : total / static_cast<double>(runs);
  state.counters["render_ms"] = ours;
  state.counters["rsvg_convert_ms"] = peer;
  state.counters["ratio"] = peer > 0 ? ours / peer : -1;
  state.counters["svg_kib"] = static_cast<double>(first->size()) / 1024.0;
  std::printf("render_svg_chart %.1f ms, rsvg-convert %.1f ms, ratio %.2f (targets: < 300 ms, <= 3)\n", ours, peer,
              peer > 0 ? ours / peer : -1.0);
}
BENCHMARK(BM_RenderSvgChartYear)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The default chart: the last day of the year, the panels the rows call for.
ChartOptions day_options() {
  ChartOptions o = year_options();
  o.from = o.to - 86400;
  o.show_all = false;
  o.db_usage_mode = "none";
  return o;
}

void BM_SvgToPngLibrsvgInProcessVsRsvgConvert(benchmark::State& state) {
  ::setenv("TZ", "UTC", 1);
  const bool year = state.range(0) == 1;
  const tessorim::chart::ChartRows rows(year_of_rows());
  auto svg = tessorim::chart::render_svg_chart(rows, {}, year ? year_options() : day_options());
  if (!svg.ok()) {
    state.SkipWithError(svg.error().text().c_str());
    return;
  }
  const double peer = rsvg_convert_ms(*svg);
  double total = 0;
  size_t runs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto png = tessorim::chart::svg_to_png(*svg);
    total += milliseconds_since(start);
    ++runs;
    if (!png.ok()) {
      state.SkipWithError(png.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(png);
  }
  const double ours = runs == 0 ? 0 : total / static_cast<double>(runs);
  state.counters["svg_to_png_ms"] = ours;
  state.counters["rsvg_convert_ms"] = peer;
  state.counters["ratio"] = peer > 0 ? ours / peer : -1;
  std::printf("svg_to_png, librsvg in process (%s) %.1f ms, librsvg's rsvg-convert %.1f ms, ratio %.2f (target: <= 1.2)\n",
              year ? "366 days, eight panels" : "default chart", ours, peer, peer > 0 ? ours / peer : -1.0);
}
BENCHMARK(BM_SvgToPngLibrsvgInProcessVsRsvgConvert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
