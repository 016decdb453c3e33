// The top viewer's reading and printing of a 10,000-account top file made
// by the daemon's writer (every tenth account with two domains), against
// `jq -S .` on the same file in the same run: ours reads the file, reads
// the records and prints every account as pretty JSON with sorted keys
// to /dev/null; jq parses, sorts and pretty-prints it to /dev/null. After
// the runs it prints the ratio ours / jq; target at most 0.25.
// Then the whole program: `kolvarenix-top --json --max 25` as root on a
// simulated root holding the same file, a running daemon and no helper
// programs, against jq selecting the 25 accounts of highest cpu from the
// file; target at most 0.25 of jq's time and under 100 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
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


// Runs argv (argv[0] looked up on PATH) with standard output to `out`;
// false when it cannot start or does not exit 0.
bool run(const std::vector<std::string>& args, char** env, const char* out = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The simulated root of the program runs: the top file, the PID file of a
// process named like the daemon, and nothing else (no helpers, no vexator).
struct ProgramCase {
  std::filesystem::path root;
  std::filesystem::path program;
  pid_t daemon = -1;
  std::string error;
};

ProgramCase& program_case() {
  static ProgramCase c = [] {
    ProgramCase pc;
    std::error_code ec;
    pc.program = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "bin" /
                 "kolvarenix-top";
    if (!std::filesystem::exists(pc.program)) {
      pc.error = "no " + pc.program.string();
      return pc;
    }
    if (::geteuid() != 0) {
      pc.error = "needs root: the program shows an ordinary caller its own account only";
      return pc;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessorim-top-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      pc.error = "cannot make the simulated root";
      return pc;
    }
    pc.root = tmpl;
    std::filesystem::create_directories(pc.root / "var/zel", ec);
    std::filesystem::create_directories(pc.root / "var/run", ec);
    std::filesystem::copy_file(top_file(), pc.root / "var/zel/kolvarenix_top.json", ec);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      pc.error = "pipe failed";
      return pc;
    }
    pc.daemon = ::fork();
    if (pc.daemon == 0) {
      ::close(fds[0]);
      ::execl("/bin/sleep", "tessorim-server", "3600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char byte;
    // Returns at exec, when the write end closes.
    while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    std::ofstream(pc.root / "var/run/tessorim.pid") << pc.daemon << "\n";
    return pc;
  }();
  return c;
}

void BM_TopProgramMax25(benchmark::State& state) {
  ProgramCase& c = program_case();
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  std::vector<std::string> env_text = {"TESSORIM_ROOT=" + c.root.string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  const std::vector<std::string> args = {c.program.string(), "--json", "--max", "25"};
  // The first run's document must hold the 25 busiest accounts.
  const std::filesystem::path first = c.root / "first.json";
  if (!run(args, env.data(), first.c_str())) {
    state.SkipWithError("kolvarenix-top failed");
    return;
  }
  auto doc = read_utf8_file(first);
  size_t users = 0;
  if (doc.ok())
    for (size_t at = doc->find("\"username\": "); at != std::string::npos; at = doc->find("\"username\": ", at + 1))
      ++users;
  if (!doc.ok() || doc->find("\"result\": \"success\"") == std::string::npos || users != 25) {
    state.SkipWithError("not a document of 25 accounts");
    return;
  }
  for (auto _ : state) {
    if (!run(args, env.data())) {
      state.SkipWithError("kolvarenix-top failed");
      break;
    }
  }
}

void BM_JqTop25ByCpu(benchmark::State& state) {
  const std::vector<std::string> args = {"jq", ".users | sort_by(-.usage.cpu.all) | .[:25]", top_file().string()};
  for (auto _ : state) {
    if (!run(args, environ)) {
      state.SkipWithError("jq failed or not found");
      break;
    }
  }
}

BENCHMARK(BM_TopProgramMax25)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_JqTop25ByCpu)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace tessorim

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tessorim::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("ratio top read+print / jq -S . (10,000 accounts)", "BM_TopReadAndPrint", "BM_JqSortedPretty",
                       "target: <= 0.25");
  reporter.print_ratio("ratio kolvarenix-top --json --max 25 / jq top 25 by cpu (10,000 accounts)",
                       "BM_TopProgramMax25", "BM_JqTop25ByCpu", "target: <= 0.25");
  if (auto ms = reporter.time("BM_TopProgramMax25"))
    std::printf("kolvarenix-top --json --max 25 (10,000 accounts): %.1f ms   target: < 100 ms\n", *ms);
  tessorim::ProgramCase& c = tessorim::program_case();
  if (c.daemon > 0) {
    ::kill(c.daemon, SIGKILL);
    ::waitpid(c.daemon, nullptr, 0);
  }
  std::error_code ec;
  if (!c.root.empty()) std::filesystem::remove_all(c.root, ec);
  std::filesystem::remove(tessorim::top_file(), ec);
  benchmark::Shutdown();
  return 0;
}
