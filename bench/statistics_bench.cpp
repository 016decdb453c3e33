// kolvarenix-statistics, the default report (all columns, every account)
// over one day of 60-second history for 2,000 accounts in SQLite, as a
// program on a simulated root, against the sqlite3 shell running the
// report's history statement (server ID written in) on the same file in
// the same run. After the runs it prints the ratio report / shell; target
// at most 1.5, from the median of five runs of each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "bench/shell_runs.hpp"
#include "db/engine/db_pool.hpp"
#include "db/history/history_sql.hpp"
#include "tests/support/history_fixture.hpp"

extern char** environ;

namespace tessorim {
namespace {

namespace fs = std::filesystem;
using namespace tessorim::history;

fs::path scratch_root() {
  return fs::temp_directory_path() / ("tessorim-statistics-bench-" + std::to_string(getpid()));
}

struct ScratchCleanup {
  ~ScratchCleanup() {
    std::error_code ec;
    fs::remove_all(scratch_root(), ec);
  }
} scratch_cleanup;

std::string utc_text(int64_t t, const char* format) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The simulated root with its settings and database, the program's
// arguments and the shell's statement; built once per binary run.
struct Case {
  fs::path program;
  fs::path statement;
  fs::path db;
  std::vector<std::string> args;
  std::string error;
};

const Case& report_case() {
  static const Case c = [] {
    Case c;
    std::error_code ec;
    c.program = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "bin" / "kolvarenix-statistics";
    if (!fs::exists(c.program)) {
      c.error = "no " + c.program.string();
      return c;
    }
    testing::GeneratedHistory g;  // 2000 accounts, one day, 60 s
    const fs::path root = scratch_root();
    fs::create_directories(root / "etc/sysconfig");
    fs::create_directories(root / "var/zel");
    std::ofstream(root / "etc/sysconfig/tessorim2") << "db_type=sqlite\nserver_id=" << g.server_id << "\nenv=bench\n";
    c.db = root / "var/zel/tessorim2.db";
    auto pool = connect_pool_url(DbKind::Sqlite, c.db.string());
    if (!pool.ok()) {
      c.error = pool.error().display();
      return c;
    }
    if (auto s = testing::write_generated_history(*pool, g); !s.ok()) c.error = s.error().display();
    pool->close();
    c.args = {c.program.string(), "-j", "--from", utc_text(g.from, "%Y-%m-%d"), utc_text(g.from, "%H:%M:%S"),
              "--to", utc_text(g.to, "%Y-%m-%d"), utc_text(g.to, "%H:%M:%S")};
    // The report's history question: every account over the day by CPU.
    history::HistoryQuery q;
    q.server_id = g.server_id;
    q.from = g.from;
    q.to = g.to;
    q.limit = 0;
    auto [sql, params] = history::build_history_query(DbKind::Sqlite, q, std::nullopt);
    std::string text;
    for (char ch : sql) text += ch == '?' ? "'" + q.server_id + "'" : std::string(1, ch);
    c.statement = root / "history.sql";
    std::ofstream(c.statement) << "PRAGMA cache_size = -16000;\nPRAGMA temp_store = MEMORY;\n" << text << ";\n";
    return c;
  }();
  return c;
}

// Runs argv with standard input from `in` and output to `out`; false
// when it cannot start or does not exit 0.
bool run(const std::vector<std::string>& args, const char* in, char** env, const char* out = "/dev/null") {
  return bench::run_measured(args, in, env, out).ok;
}

void BM_StatisticsDefaultReportDay(benchmark::State& state) {
  const Case& c = report_case();
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  std::vector<std::string> env_text = {"TESSORIM_ROOT=" + scratch_root().string(), "TZ=UTC", "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // The program answers every run with status 0: the first run's
  // document must be the report of every account.
  const fs::path first = scratch_root() / "first.json";
  if (!run(c.args, "/dev/null", env.data(), first.c_str())) {
    state.SkipWithError("kolvarenix-statistics failed");
    return;
  }
  std::ifstream in(first);
  const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t entries = 0;
  for (size_t at = doc.find("\"username\":"); at != std::string::npos; at = doc.find("\"username\":", at + 1)) ++entries;
  if (doc.rfind("{\"result\":\"success\"", 0) != 0 || entries != 2000) {
    state.SkipWithError(("not the report of 2000 accounts: " + doc.substr(0, 200)).c_str());
    return;
  }
  for (auto _ : state) {
    if (!run(c.args, "/dev/null", env.data())) {
      state.SkipWithError("kolvarenix-statistics failed");
      break;
    }
  }
}

void BM_Sqlite3ShellHistoryStatementDay(benchmark::State& state) {
  const Case& c = report_case();
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  for (auto _ : state) {
    if (!run({"sqlite3", c.db.string()}, c.statement.c_str(), environ)) {
      state.SkipWithError("sqlite3 shell failed or not found");
      break;
    }
  }
}

BENCHMARK(BM_StatisticsDefaultReportDay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_Sqlite3ShellHistoryStatementDay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

}  // namespace
}  // namespace tessorim

int main(int argc, char** argv) {
  return tessorim::run_benchmarks_with_ratios(argc, argv, [](const tessorim::RatioReporter& r) {
    r.print_ratio("ratio kolvarenix-statistics / sqlite3 shell (default report, 2000 accounts over one day)",
                  "BM_StatisticsDefaultReportDay", "BM_Sqlite3ShellHistoryStatementDay", "  target: <= 1.5");
  });
}
