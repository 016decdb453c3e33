// dbvexchart over 366 days of minute rows of one MySQL user in SQLite,
// drawn to an SVG file, as a program on a simulated root, against the
// sqlite3 shell running the program's own SELECT (values written in) on
// the same file in the same run. After the runs it prints the ratio
// chart / shell; target at most 2.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "bench/shell_runs.hpp"
#include "cli/vexchart/vexchart_main.hpp"
#include "core/users.hpp"
#include "db/engine/db_pool.hpp"
#include "db/history/vex_history.hpp"
#include "tests/support/history_fixture.hpp"

extern char** environ;

namespace tessorim {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kFrom = 1704067200;  // 2024-01-01 00:00 UTC
constexpr int64_t kTo = 1735689600;    // 2025-01-01 00:00 UTC: 366 days
constexpr int64_t kRows = (kTo - kFrom) / 60;

fs::path scratch_root() { return fs::temp_directory_path() / ("tessorim-vexchart-bench-" + std::to_string(getpid())); }

struct ScratchCleanup {
  ~ScratchCleanup() {
    std::error_code ec;
    fs::remove_all(scratch_root(), ec);
  }
} scratch_cleanup;

// The simulated root with its settings and database, the program's
// arguments and the shell's statement; built once per binary run.
struct Case {
  fs::path db;
  fs::path statement;
  fs::path svg;
  std::vector<std::string> args;
  std::string error;
};

const Case& chart_case() {
  static const Case c = [] {
    Case c;
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "bin" / "dbvexchart";
    if (!fs::exists(program)) {
      c.error = "no " + program.string();
      return c;
    }
    // The caller charts itself, as an account owner would (root too).
    const auto uid = static_cast<uint32_t>(::getuid());
    const std::optional<std::string> user = username_for_uid(uid);
    if (!user) {
      c.error = "the calling uid has no user name";
      return c;
    }
    const fs::path root = scratch_root();
    fs::create_directories(root / "etc/sysconfig");
    fs::create_directories(root / "var/zel");
    std::ofstream(root / "etc/sysconfig/tessorim2") << "db_type=sqlite\nserver_id=localhost\nenv=bench\n";
    c.db = root / "var/zel/tessorim2.db";
    {
      auto pool = connect_pool_url(DbKind::Sqlite, c.db.string());
      if (!pool.ok()) {
        c.error = pool.error().display();
        return c;
      }
      if (auto s = testing::create_history_schema(*pool); !s.ok()) c.error = s.error().display();
      pool->close();
      if (!c.error.empty()) return c;
    }
    // One row a minute, stamped 17 seconds in as the daemon stores them:
    // CPU with a daily rhythm, reads and writes in bursts, limits raised
    // once a month.
    const std::string fill =
        "sqlite3 '" + c.db.string() + "' \"WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kRows - 1) +
        ") INSERT INTO tessorim2_history_vex (ts, uid, server_id, sum_cpu, sum_write, sum_read, "
        "limit_cpu_on_period_end, limit_read_on_period_end, limit_write_on_period_end, cause_of_restrict) "
        "SELECT " + std::to_string(kFrom) + " + i * 60 + 17, " + std::to_string(uid) +
        ", 'localhost', 20 + (i % 1440) / 48.0 + (i * 7919 % 97) / 10.0, (i * 104729 % 3001) * 1024.5, "
        "CASE WHEN i % 13 = 0 THEN (i * 15485863 % 50000) * 100.0 ELSE 0 END, 100 + (i / 43200) * 10, "
        "104857600, 104857600, 0 FROM n;\"";
    if (bench::run_shell(fill) != 0) {
      c.error = "sqlite3 shell not found or failed";
      return c;
    }
    c.svg = root / "year.svg";
    c.args = {program.string(), "-u", *user, "--from", "2024-01-01", "--to", "2025-01-01", "-o", c.svg.string()};
    // The program's own question, its values written in.
    history::VexHistoryQuery q;
    q.uid = uid;
    q.server_id = "localhost";
    q.from = kFrom;
    q.to = kTo;
    auto built = history::build_vex_history_query(DbKind::Sqlite, q, history::kVexChartRowCap);
    if (!built.ok()) {
      c.error = built.error().display();
      return c;
    }
    std::string text = built.value().sql;
    for (const SqlValue& v : built.value().params) {
      const size_t at = text.find('?');
      if (at == std::string::npos) break;
      text.replace(at, 1, v.kind() == SqlValue::Kind::Text ? "'" + v.as_text() + "'" : std::to_string(v.as_int()));
    }
    c.statement = root / "vex.sql";
    std::ofstream(c.statement) << text << ";\n";
    return c;
  }();
  return c;
}

// Runs argv with standard input from `in` and output to `out`; false
// when it cannot start or does not exit 0.
bool run(const std::vector<std::string>& args, const char* in, char** env, const char* out = "/dev/null") {
  return bench::run_measured(args, in, env, out).ok;
}

// The chart program's largest peak resident memory of the runs, in KiB.
long chart_peak_kib = 0;

void BM_DbvexchartYearToSvg(benchmark::State& state) {
  const Case& c = chart_case();
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  std::vector<std::string> env_text = {"TESSORIM_ROOT=" + scratch_root().string(), "TZ=UTC", "PATH=/usr/bin:/bin",
                                       "NO_COLOR=1"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  if (!run(c.args, "/dev/null", env.data()) || !fs::exists(c.svg)) {
    state.SkipWithError("dbvexchart failed");
    return;
  }
  long peak = 0;
  for (auto _ : state) {
    auto r = bench::run_measured(c.args, "/dev/null", env.data());
    if (!r.ok) {
      state.SkipWithError("dbvexchart failed");
      break;
    }
    peak = std::max(peak, r.peak_rss_kib);
  }
  state.counters["svg_kib"] = static_cast<double>(fs::file_size(c.svg)) / 1024.0;
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
  chart_peak_kib = peak;
}

void BM_Sqlite3ShellVexSelectYear(benchmark::State& state) {
  const Case& c = chart_case();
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

BENCHMARK(BM_DbvexchartYearToSvg)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(6);
BENCHMARK(BM_Sqlite3ShellVexSelectYear)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(6);

}  // namespace
}  // namespace tessorim

int main(int argc, char** argv) {
  return tessorim::run_benchmarks_with_ratios(argc, argv, [](const tessorim::RatioReporter& r) {
    r.print_ratio("ratio dbvexchart / sqlite3 shell (366 days of minute rows of one user, to SVG)",
                  "BM_DbvexchartYearToSvg", "BM_Sqlite3ShellVexSelectYear", "target: <= 2");
    if (tessorim::chart_peak_kib > 0)
      std::printf("peak RSS dbvexchart (366 days, its longest range): %.1f MiB   target: < 200 MB\n",
                  static_cast<double>(tessorim::chart_peak_kib) / 1024.0);
  });
}
