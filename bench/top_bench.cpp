// The top viewer's reading and printing of a 10,000-account top file made
// by the daemon's writer (every tenth account with two domains), against
// `jq -S .` on the same file in the same run: ours reads the file, reads
// the records and prints every account as pretty JSON with sorted keys
// to /dev/null; jq parses, sorts and pretty-prints it to /dev/null. After
// the runs it prints the ratio ours / jq; target at most 0.25.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cli/top/top_records.hpp"
#include "core/realtime_records.hpp"
#include "core/text_file.hpp"
#include "plugins/realtime/kolvarenix_top_file_saver.hpp"

extern char** environ;

namespace tessorim {
namespace {

constexpr uint32_t kAccounts = 10000;

TopFileMetrics metrics(uint32_t i, double scale) {
  TopFileMetrics m;
  m.cpu.all = (i % 400) * 0.37 * scale;
  m.io.all = (i % 977) * 4096.0 * scale;
  m.iops = (i % 61) * scale;
  m.ep = (i % 20) * scale;
  m.mem = (i % 5000) * 4096.0 * scale;
  m.pno = (i % 90) * scale;
  return m;
}

// The file, written once per process.
const std::filesystem::path& top_file() {
  static const std::filesystem::path path = [] {
    std::vector<TopFileEntry> users;
    users.reserve(kAccounts);
    for (uint32_t i = 0; i < kAccounts; ++i) {
      TopFileEntry e;
      e.id = 1000 + i;
      e.usage = metrics(i, 1);
      e.limit = metrics(i + 7, 10);
      if (i % 10 == 0) {
        for (uint32_t d = 0; d < 2; ++d) {
          TopFileDomain dom;
          dom.id = 500000 + i * 2 + d;
          dom.name = "domain" + std::to_string(i) + "-" + std::to_string(d) + ".example";
          dom.docroot = "/home/user" + std::to_string(i) + "/public_html";
          dom.usage = metrics(i + d, 0.5);
          dom.limit = metrics(i + d, 5);
          e.domains.push_back(dom);
        }
      }
      users.push_back(std::move(e));
    }
    std::vector<TopFileEntry> resellers(20);
    for (uint32_t r = 0; r < resellers.size(); ++r) {
      resellers[r].id = 1000000000 + 500 + r;
      resellers[r].usage = metrics(r, 3);
      resellers[r].limit = metrics(r, 30);
    }
    auto doc = top_file_document(1700000000, users, resellers);
    const std::filesystem::path p = std::filesystem::temp_directory_path() /
                                    ("tessorim-top-bench-" + std::to_string(::getpid()) + ".json");
    std::ofstream(p, std::ios::binary | std::ios::trunc) << (doc.ok() ? *doc : std::string());
    return p;
  }();
  return path;
}

void BM_TopReadAndPrint(benchmark::State& state) {
  const std::filesystem::path& path = top_file();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = read_utf8_file(path);
    if (!text.ok()) {
      state.SkipWithError("cannot read the top file");
      break;
    }
    auto saved = top::parse_saved_top_data(*text);
    if (!saved.ok()) {
      state.SkipWithError(saved.error().c_str());
      break;
    }
    std::string out = "[\n";
    out.reserve(text->size() * 3);
    for (size_t i = 0; i < saved->users.size(); ++i) {
      if (i != 0) out += ",\n";
      out += "  ";
      top::append_top_user_pretty(out, saved->users[i], 1);
    }
    out += "\n]\n";
    FILE* sink = std::fopen("/dev/null", "w");
    std::fwrite(out.data(), 1, out.size(), sink);
    std::fclose(sink);
    bytes = out.size();
  }
  state.counters["printed_bytes"] = static_cast<double>(bytes);
}

void BM_JqSortedPretty(benchmark::State& state) {
  const std::string file = top_file().string();
  char* argv[] = {const_cast<char*>("jq"), const_cast<char*>("-S"), const_cast<char*>("."),
                  const_cast<char*>(file.c_str()), nullptr};
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "jq", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      state.SkipWithError("jq not found");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("jq failed");
      break;
    }
  }
}

BENCHMARK(BM_TopReadAndPrint)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_JqSortedPretty)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio() const {
    auto a = times_.find("BM_TopReadAndPrint");
    auto b = times_.find("BM_JqSortedPretty");
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("ratio top read+print / jq -S . (10,000 accounts): %.3f   target: <= 0.25\n", a->second / b->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace tessorim

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tessorim::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  std::error_code ec;
  std::filesystem::remove(tessorim::top_file(), ec);
  benchmark::Shutdown();
  return 0;
}
