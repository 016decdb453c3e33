// Parsing 16 MiB of process-lister output (the most a run reads), against
// mawk splitting the same text into fields in the same run. The figure
// compared with mawk, whose split touches every field, is the like-for-like
// one: the parse with every container's entry read out ("ratio", and the
// line printed at the end). Target: at most 1.0 times mawk's time.
// Also shown, as "ratio_index_only": the parse alone, which only indexes
// where each container's lines begin and reads an entry when it is asked
// for. That is the cost of a snapshot pass, which reads the entries of the
// faulting containers only (a few of the host's), so the lazy form is the
// one the daemon pays; every container is read only when all fault at once.
// And, beside them, every line found and split at its white space with
// nothing kept: the least any parse of the text pays.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "core/texts/utf8.hpp"
#include "plugins/snapshots/process_listing.hpp"

extern char** environ;

namespace tessorim {
namespace {

namespace fs = std::filesystem;

// A listing of 16 MiB: containers of 20 processes each.
const std::string& listing_text() {
  static const std::string text = [] {
    std::string out = "ID EP PNO PID TNO TID CPU MEM COM\n";
    out.reserve(kZelpsOutputCap + 4096);
    for (uint32_t id = 1000; out.size() < kZelpsOutputCap - 4096; ++id) {
      const uint32_t pid = id * 100;
      out += std::to_string(id) + " 3 20 " + std::to_string(pid) + " 21 " + std::to_string(pid) +
             " 1.5 204800 php-fpm: pool account" + std::to_string(id) + "\n";
      for (uint32_t k = 1; k <= 20; ++k)
        out += "   " + std::to_string(pid + k) + " " + std::to_string(pid + k) + " 0.3 40960 php -f /home/u" +
               std::to_string(id) + "/public_html/index.php\n";
    }
    return out;
  }();
  return text;
}

const fs::path& listing_file() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("tessorim-zelps-bench-" + std::to_string(::getpid()) + ".txt");
    std::ofstream(p, std::ios::binary) << listing_text();
    return p;
  }();
  return path;
}

// One run of mawk counting the fields of every line; false when it
// cannot be run.
bool run_mawk() {
  const std::string file = listing_file().string();
  const char* argv[] = {"mawk", "{ n += NF } END { print n }", file.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "mawk", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ParseZelpsOutput(benchmark::State& state) {
  const std::string& text = listing_text();
  for (auto _ : state) benchmark::DoNotOptimize(parse_zelps_output(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseZelpsOutput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MawkFieldSplit(benchmark::State& state) {
  (void)listing_file();
  for (auto _ : state) {
    if (!run_mawk()) {
      state.SkipWithError("mawk is missing or failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * listing_text().size()));
}
BENCHMARK(BM_MawkFieldSplit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parse and then every container's entry read out: the cost when all
// containers of the host fault at once.
size_t read_every_container(const ProcessListing& listing) {
  size_t threads = 0;
  for (uint32_t id : listing.ids()) threads += listing.find(id)->threads.size();
  return threads;
}

// Every line of the text split into its fields and dropped.
size_t split_every_line(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t count = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    split_unicode_whitespace(text.substr(pos, end - pos), fields);
    count += fields.size();
    pos = end + 1;
  }
  return count;
}

void BM_SplitEveryLine(benchmark::State& state) {
  const std::string& text = listing_text();
  for (auto _ : state) benchmark::DoNotOptimize(split_every_line(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitEveryLine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseAndReadEveryContainer(benchmark::State& state) {
  const std::string& text = listing_text();
  for (auto _ : state) benchmark::DoNotOptimize(read_every_container(parse_zelps_output(text)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAndReadEveryContainer)->Unit(benchmark::kMillisecond)->UseRealTime();

// All three in each iteration, so the ratios compare them on the same
// machine state: "ratio" is the parse with every container's entry read
// out over mawk's split, "ratio_index_only" the parse alone (the output
// read once, the containers found) over the same.
void BM_ParseVsMawkRatio(benchmark::State& state) {
  const std::string& text = listing_text();
  (void)listing_file();
  double ours = 0, ours_all = 0, theirs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(parse_zelps_output(text));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(read_every_container(parse_zelps_output(text)));
    const auto t2 = std::chrono::steady_clock::now();
    if (!run_mawk()) {
      state.SkipWithError("mawk is missing or failed");
      break;
    }
    const auto t3 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    ours_all += std::chrono::duration<double>(t2 - t1).count();
    theirs += std::chrono::duration<double>(t3 - t2).count();
  }
  if (theirs > 0) {
    state.counters["ratio"] = ours_all / theirs;
    state.counters["ratio_index_only"] = ours / theirs;
  }
}
BENCHMARK(BM_ParseVsMawkRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace tessorim

int main(int argc, char** argv) {
  const int status = tessorim::run_benchmarks_with_ratios(argc, argv, [](const tessorim::RatioReporter& r) {
    r.print_ratio("zelps output parsed, every container read / mawk field split", "BM_ParseAndReadEveryContainer",
                  "BM_MawkFieldSplit", "  target: at most 1.0");
    r.print_ratio("zelps output indexed only (what a snapshot pass pays) / mawk field split", "BM_ParseZelpsOutput",
                  "BM_MawkFieldSplit", "  (no target: the entries are read on demand)");
    r.print_ratio("zelps lines split, nothing kept (what any parse of the text pays) / mawk field split",
                  "BM_SplitEveryLine", "BM_MawkFieldSplit", "  (no target: the floor under the full read)");
  });
  std::error_code ignored;
  std::filesystem::remove(tessorim::listing_file(), ignored);
  return status;
}
