// One external plugin's round trip of the cycle record at 10,000
// containers: build the exchange document, send it to the runner, parse
// the reply and read it back into the record. The stand-in runner either
// echoes the record without parsing it (the daemon's own share of the
// cost) or parses and rewrites it as a Python plugin host does.
// Needs root: the runner and the plugin pass the trust checks only as
// root-owned files. Peer: the same document's bytes copied there and back
// through a bare pipe to a long-lived cat(1), the floor of any round trip
// through a child process; the echo round trip is printed as a ratio to it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "bench/ratio_reporter.hpp"
#include "plugins/bridge/exchange.hpp"
#include "plugins/bridge/external_plugins.hpp"
#include "tests/support/trusted_dir.hpp"

extern char** environ;

namespace tessorim {
namespace {

constexpr uint32_t kContainers = 10000;

ZelData make_record() {
  ZelData d;
  auto usages = std::make_shared<ZelUsageMap>();
  for (uint32_t i = 0; i < kContainers; ++i) {
    const uint32_t id = 1000 + i;
    ProcZelEntry e;
    e.id = id;
    e.cpu_usage = 123456789ull + i;
    e.cpu_limit = 10000;
    e.mem_usage = 52428800ull + i;
    e.mem_limit = 1073741824ull;
    e.io_usage = 1024 + i;
    e.io_limit = 1048576;
    e.memphy = 25000 + i;
    e.memphy_limit = 262144;
    e.nproc = 12;
    e.nproc_limit = 100;
    e.iops = 40;
    e.iops_limit = 1024;
    d.stats[id] = e;
    e.cpu_usage -= 5000;
    d.old_stats[id] = e;
    ZelUsage u;
    u.zel_version = 10;
    u.time = 5.0;
    u.cpu_usage = 12.5 + i * 0.01;
    u.mem_usage = 52428800.0;
    u.memphy = 25000.0;
    u.nproc = 12.0;
    u.iops = 40.0;
    (*usages)[id] = u;
    AggregatedZelUsage a;
    a.id = id;
    a.count = 12;
    a.cpu = 1250.0;
    a.mem = 52428800.0;
    d.zel_usage[id] = a;
    if (i % 20 == 0) d.faults[id] = FaultInfo{id, true, false, false, false, false, false};
  }
  d.zel_usages_5s = std::move(usages);
  d.ZEL_VERSION = 10;
  d.procs = 16;
  d.totalHz = 2400000000ull;
  d.timestamp = 1700000000;
  d.old_timestamp = 1699999995;
  return d;
}

// A simulated host with the stand-in runner and one plugin.
class BenchHost {
 public:
  explicit BenchHost(bool echo) {
    const char* build = std::getenv("TESSORIM_BUILD_DIR");
    const std::filesystem::path build_dir =
        build != nullptr ? std::filesystem::path(build) : std::filesystem::current_path().parent_path();
    root_ = testing::trusted_scratch_base(build_dir) / ("bench-" + std::to_string(::getpid()));
    for (const char* d : {"", "/usr", "/usr/share", "/usr/share/tessorim3", "/usr/share/tessorim3/scripts", "/plugins"}) {
      std::filesystem::create_directories(root_.string() + d);
      ::chmod((root_.string() + d).c_str(), 0755);
    }
    const auto script = root_ / "usr/share/tessorim3/scripts/tessorim-plugin-runner";
    std::filesystem::copy_file(build_dir / "testing/bridge/tessorim-plugin-runner", script,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(script.c_str(), 0755);
    std::ofstream(root_ / "plugins/touch.py") << "class Touch:\n    def execute(self, zel_data, now):\n"
                                                 "        zel_data['procs'] = zel_data['procs']\n";
    ::chmod((root_ / "plugins/touch.py").c_str(), 0644);
    ::setenv("TESSORIM_ROOT", root_.c_str(), 1);
    ::unsetenv("TESSORIM_TEST_RUNNER_LOG");
    ::unsetenv("TESSORIM_TEST_RUNNER_KNOBS");
    if (echo) {
      ::setenv("TESSORIM_TEST_RUNNER_ECHO", "1", 1);
    } else {
      ::unsetenv("TESSORIM_TEST_RUNNER_ECHO");
    }
    Config c;
    c.plugins_dir = "/plugins";
    found_ = discover_external_plugins(c, pid_);
  }
  ~BenchHost() {
    found_.plugins.clear();
    ::unsetenv("TESSORIM_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  Plugin* plugin() { return found_.plugins.empty() ? nullptr : found_.plugins[0].get(); }
  std::shared_ptr<SharedPluginRunner> runner() { return found_.runner.lock(); }

 private:
  std::filesystem::path root_;
  RunnerPidCell pid_{0};
  ExternalPlugins found_;
};

void round_trip(benchmark::State& state, bool echo, bool kept_fields) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root: the runner must pass the trust checks");
    return;
  }
  BenchHost host(echo);
  if (host.plugin() == nullptr) {
    state.SkipWithError("no external plugin was discovered");
    return;
  }
  ZelData data = make_record();
  if (kept_fields) {
    // A plugin that marks every container: the next request must merge
    // the kept fields into the document.
    (void)host.runner()->with_runner([](PluginRunner& r) {
      for (uint32_t i = 0; i < kContainers; ++i) r.kept_stats_fields()[std::to_string(1000 + i)] = {{"mark", true}};
      return Status{};
    });
  }
  for (auto _ : state) {
    Status s = host.plugin()->execute(data);
    if (!s.ok()) {
      state.SkipWithError(s.error().display().c_str());
      break;
    }
  }
  state.counters["containers"] = kContainers;
}

void BM_RoundTripEcho(benchmark::State& state) { round_trip(state, true, false); }
void BM_RoundTripEchoKeptFields(benchmark::State& state) { round_trip(state, true, true); }
void BM_RoundTripPythonPlugin(benchmark::State& state) { round_trip(state, false, false); }

BENCHMARK(BM_RoundTripEcho)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripEchoKeptFields)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripPythonPlugin)->Unit(benchmark::kMillisecond);

// Writes `text` to `to` and reads as many bytes back from `from`, both at
// once so that neither pipe fills; false on an error or early end.
bool copy_through(int to, int from, const std::string& text, std::string& back) {
  back.resize(text.size());
  size_t sent = 0, got = 0;
  while (got < text.size()) {
    pollfd fds[2] = {{from, POLLIN, 0}, {sent < text.size() ? to : -1, POLLOUT, 0}};
    if (::poll(fds, 2, -1) < 0) return false;
    if (fds[1].revents & (POLLERR | POLLHUP)) return false;
    if (fds[1].revents & POLLOUT) {
      const ssize_t n = ::write(to, text.data() + sent, text.size() - sent);
      if (n < 0 && errno != EAGAIN) return false;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      const ssize_t n = ::read(from, back.data() + got, text.size() - got);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
      if (n > 0) got += static_cast<size_t>(n);
    }
  }
  return true;
}

void BM_PipeCopyOfTheDocument(benchmark::State& state) {
  const std::string text = zel_data_to_json_text(make_record()) + "\n";
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const char* argv[] = {"cat", nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "cat", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string back;
  if (rc != 0) {
    state.SkipWithError("cat could not be started");
  } else {
    for (auto _ : state) {
      if (!copy_through(in[1], out[0], text, back) || back != text) {
        state.SkipWithError("the pipe copy failed");
        break;
      }
    }
  }
  ::close(in[1]);
  ::close(out[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  state.counters["document_kib"] = static_cast<double>(text.size()) / 1024.0;
}
BENCHMARK(BM_PipeCopyOfTheDocument)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessorim

int main(int argc, char** argv) {
  return tessorim::run_benchmarks_with_ratios(argc, argv, [](const tessorim::RatioReporter& r) {
    r.print_ratio("echo round trip / bare pipe copy of the same document", "BM_RoundTripEcho",
                  "BM_PipeCopyOfTheDocument", "  (no target)");
  });
}
